/*
 * Installs and removes the simulated driver on a running machine, runs recording applications
 * against it, and reads back its jack and endpoint state. start() builds the host, then the audio
 * engine and service process on it, and finally attaches the program's device I/O. uninstall()
 * stops the engine but parks the host, which finish_removal() or the destructor later drops.
 * Recordings and queries hold state_mutex_ shared, while install() and uninstall() change the
 * state under it exclusively. A process-wide slot admits one driver at a time.
 */
#include "platform/sim/sim_driver.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/endpoint_store.h"
#include "core/ks_types.h"
#include "platform/sim/sim_audio_source.h"
#include "platform/sim/sim_wav_file.h"
#include "sim/sim_audio_engine.h"
#include "sim/sim_driver_host.h"

namespace ostrelle::platform::sim {

namespace {

std::mutex slot_mutex;
bool slot_taken = false;

}  // namespace

// Must run before the new host is made, because an installed kernel counts as taken too. The
// returned Slot gives the place back when destroyed, so an early return in start() needs no
// cleanup.
base::Result<SimDriver::Slot> SimDriver::Slot::claim() {
    std::lock_guard lock(slot_mutex);
    // A host made outside any machine (the driver's own tests) holds the kernel as well.
    if (slot_taken || lumaduct::sim::SimKernel::installed() != nullptr) {
        return base::fail(
            "the simulated driver is already installed on another machine of this process (one at a time: the driver "
            "keeps driver-wide state)");
    }
    slot_taken = true;
    Slot slot;
    slot.held_ = true;
    return slot;
}

SimDriver::Slot& SimDriver::Slot::operator=(Slot&& other) noexcept {
    // Assigning a slot to itself would otherwise move its claim into the temporary and free it.
    if (this != &other) {
        // The temporary takes over the old claim and frees it at the end of this block. Assigning
        // an empty Slot is thus the way to release one.
        Slot released(std::move(*this));
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

SimDriver::Slot::~Slot() {
    if (held_) {
        std::lock_guard lock(slot_mutex);
        slot_taken = false;
    }
}

// The device I/O exists from the start, without a host, so the program's calls fail in the
// ordinary way until start() attaches one. A failed start is kept in status_ and not thrown.
SimDriver::SimDriver(base::Clock& clock, Sync& sync, Faults& faults, bool installed) : clock_(clock) {
    device_io_ = std::make_unique<SimDeviceIo>(nullptr, sync, faults);
    if (installed) {
        status_ = start();
    }
}

SimDriver::~SimDriver() {
    // Closing the program's channel first: stopping a stream asks a connected client for a reply,
    // which a program that is going away would never give.
    device_io_.reset();
    // The listener captures this object, so it goes before the rest is torn down.
    lumaduct::sim::SimPortClass::instance().set_event_listener(nullptr);
    // The engine was built on the host and has to go first.
    audio_engine_.reset();
    host_.reset();
    // Had to last until here: destroying device_io_ ends the program's process inside this host if
    // a removal was still unfinished.
    removed_host_.reset();
}

void SimDriver::finish_removal() {
    if (removed_host_ == nullptr) return;
    // Closes the program's remaining handles in the old host, which must therefore still exist.
    // The slot is released last, so no other machine can claim it while that host lives.
    device_io_->finish_removal();
    removed_host_.reset();
    removed_slot_ = Slot();
}

base::Status SimDriver::start() {
    auto claimed = Slot::claim();
    if (!claimed) return base::fail(claimed.error());
    lumaduct::sim::SimDriverHost::Options options;
    options.installed = true;
    auto host = std::make_unique<lumaduct::sim::SimDriverHost>(clock_, options);
    // No member is set before this check. On failure the local host is destroyed first and the
    // claim after it, which leaves everything ready for another try.
    if (const NTSTATUS started = host->install_status(); !NT_SUCCESS(started)) {
        return base::fail(
            fmt::format("the simulated driver did not start (status 0x{:08X})", static_cast<std::uint32_t>(started)));
    }
    slot_ = std::move(*claimed);
    host_ = std::move(host);
    audio_engine_ = std::make_unique<lumaduct::sim::SimAudioEngine>(*host_);
    // Points into the host's kernel and is valid only as long as host_ is.
    audio_service_ = &host_->kernel().create_process("audiosrv", false, lumaduct::sim::Token::Service);
    lumaduct::sim::SimPortClass::instance().set_event_listener([this] { notify(Change::Jack); });
    device_io_->attach(host_.get());
    return {};
}

base::Status SimDriver::install() {
    {
        std::unique_lock lock(state_mutex_);
        // Already installed counts as success and sends no notice.
        if (host_ != nullptr) return {};
        // One driver at a time: the removed device goes for good first, whatever the program
        // still holds of it.
        finish_removal();
        if (auto started = start(); !started) return started;
        status_ = {};
    }
    // Sent after the lock is released, so the listener can call methods that take state_mutex_.
    notify(Change::Installed);
    return {};
}

void SimDriver::uninstall() {
    if (host_ == nullptr) return;
    // Goes out while the device still works and without the lock, so the listener can use the
    // driver one last time.
    notify(Change::Removing);
    std::unique_lock lock(state_mutex_);
    // Tested again because another uninstall() may have finished while the listener ran.
    if (host_ == nullptr) return;
    lumaduct::sim::SimPortClass::instance().set_event_listener(nullptr);
    // The audio service lets go of the device first, while the program can still answer the
    // driver's stop; then the device goes. The driver hears of the program's handles only as it
    // closes them (its cleanup runs then), so the host stays until a new one comes or the
    // machine ends.
    audio_engine_.reset();
    audio_service_ = nullptr;
    device_io_->remove_device();
    // The move leaves host_ null, which is how the queries tell that no driver is installed. The
    // slot goes with the host, so it stays taken while the removed one lives.
    removed_host_ = std::move(host_);
    removed_slot_ = std::move(slot_);
}

void SimDriver::set_listener(std::function<void(Change)> listener) {
    std::lock_guard lock(listener_mutex_);
    // A notice already under way works on its own copy and may still call the old listener after
    // this returns.
    listener_ = std::move(listener);
}

void SimDriver::notify(Change change) {
    // Called outside the lock: the listener may call back into the driver, and jack changes
    // arrive from inside requests that hold the program's device I/O.
    std::function<void(Change)> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
    }
    if (listener) listener(change);
}

namespace {

std::optional<std::pair<AudioConfig, std::uint16_t>> parse_wave_format(const std::vector<std::uint8_t>& blob,
                                                                       std::size_t at);

// A recording application's WAV file. Periods that come before the file is open (the stream runs
// before start_recording returns with its format) wait for it.
class RecordingFile {
public:
    // Before open() the bytes collect in early_; after close() they are dropped.
    void write(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        if (!file_) {
            if (!closed_) early_.insert(early_.end(), bytes.begin(), bytes.end());
            return;
        }
        append(bytes);
    }

    void open(std::unique_ptr<SimWavFile> file, SampleFormat format) {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
        format_ = format;
        // Written under the same lock that sets the file, so a period arriving now waits and lands
        // behind the early ones.
        append(early_);
        early_ = {};
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        early_ = {};
    }

private:
    // The caller holds mutex_.
    void append(std::span<const std::uint8_t> bytes) {
        if (!file_ || bytes.empty()) return;
        base::Status written;
        if (format_ == SampleFormat::I16) {
            // Halving drops an odd last byte: 5 bytes give 2 samples.
            std::vector<std::int16_t> samples(bytes.size() / 2);
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
            written = file_->append(samples);
        } else {
            // Goes with the F32 file that start_recording() creates for every format but I16.
            written = file_->append(decode_samples(std::as_bytes(bytes), format_));
        }
        if (!written) {
            std::fprintf(stderr, "simulated machine: %s\n", written.error().chain().c_str());
            file_.reset();  // what is written so far stays a whole file
        }
    }

    std::mutex mutex_;
    std::unique_ptr<SimWavFile> file_;
    SampleFormat format_ = SampleFormat::I16;
    std::vector<std::uint8_t> early_;
    bool closed_ = false;
};

}  // namespace

void SimDriver::set_recording_file(std::filesystem::path file) {
    std::lock_guard lock(recording_mutex_);
    recording_file_ = std::move(file);
    // The next recording gets the plain file name again.
    recordings_started_ = 0;
}

base::Result<std::size_t> SimDriver::start_recording() {
    std::filesystem::path file;
    {
        std::lock_guard lock(recording_mutex_);
        // Takes state_mutex_ while recording_mutex_ is held; taking them the other way round
        // elsewhere could deadlock.
        if (recording_file_.empty()) return start_recording(nullptr);
        file = recording_file_;
        // The first recording keeps the name and later ones are numbered: mic.wav, mic-2.wav,
        // mic-3.wav. A start that fails uses up its number too.
        if (++recordings_started_ > 1) {
            file.replace_filename(
                fmt::format("{}-{}{}", file.stem().string(), recordings_started_, file.extension().string()));
        }
    }
    auto recording = std::make_shared<RecordingFile>();
    // The callback shares ownership of the recording, so it outlives this function for as long as
    // the engine keeps the callback.
    auto started = start_recording([recording](std::span<const std::uint8_t> bytes) { recording->write(bytes); });
    if (!started) return started;
    std::optional<std::pair<AudioConfig, std::uint16_t>> format;
    {
        std::shared_lock lock(state_mutex_);
        // The lock was free since the start, so an uninstall may have come between; the format
        // then stays empty and the start fails below.
        if (audio_engine_ != nullptr) format = parse_wave_format(audio_engine_->format(), sizeof(KSDATAFORMAT));
    }
    base::Result<std::unique_ptr<SimWavFile>> wav =
        base::fail("the virtual microphone's format is not one of PCM or float");
    if (format) {
        const AudioConfig& config = format->first;
        wav = SimWavFile::create(
            file, {config.sample_rate, config.channels},
            config.format == SampleFormat::I16 ? SimWavFile::Samples::I16 : SimWavFile::Samples::F32);
    }
    if (!wav) {
        // Closed before the stop, so periods that still arrive are dropped and not collected.
        recording->close();
        stop_recording(*started);
        return base::fail(wav.error().context("the recording application could not start"));
    }
    recording->open(std::move(*wav), format->first.format);
    return started;
}

base::Result<std::size_t> SimDriver::start_recording(PeriodCallback on_period) {
    std::shared_lock lock(state_mutex_);
    lumaduct::sim::SimAudioEngine* engine = audio_engine_.get();
    if (engine == nullptr) return base::fail("the simulated driver is not installed");
    std::size_t application = 0;
    // An application handed its periods keeps nothing in the engine: a long run stays small.
    const bool keep = on_period == nullptr;
    // keep is worked out beforehand because the callback is moved away here.
    if (const NTSTATUS status = engine->start_recording(&application, std::move(on_period), keep);
        !NT_SUCCESS(status)) {
        return base::fail(fmt::format("the recording application could not start (status 0x{:08X})",
                                      static_cast<std::uint32_t>(status)));
    }
    return application;
}

void SimDriver::stop_recording(std::size_t application) {
    std::shared_lock lock(state_mutex_);
    if (audio_engine_ != nullptr) audio_engine_->stop_recording(application);
}

namespace {

std::vector<unsigned char> pin_property(const lumaduct::core::Guid& set, ULONG id, ULONG pin) {
    KSP_PIN request{};
    request.property.set = set;
    request.property.id = id;
    request.property.flags = KSPROPERTY_TYPE_GET;
    request.pin_id = pin;
    std::vector<unsigned char> input(sizeof request);
    std::memcpy(input.data(), &request, sizeof request);
    return input;
}

bool ends_with_ignoring_case(std::u16string_view text, std::u16string_view tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char16_t a = text[text.size() - tail.size() + i];
        char16_t b = tail[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// Little-endian, and the caller checks the length: 0x44 0xAC gives 0xAC44, or 44100.
std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(bytes, at)) | (static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16);
}

// A WAVEFORMATEX(TENSIBLE) `at` bytes into `blob`.
std::optional<std::pair<AudioConfig, std::uint16_t>> parse_wave_format(const std::vector<std::uint8_t>& blob,
                                                                       std::size_t at) {
    // Sixteen bytes reach just past the bit depth, the last field every format needs.
    if (blob.size() < at + 16) return std::nullopt;
    std::uint16_t tag = u16_at(blob, at);
    const std::uint16_t channels = u16_at(blob, at + 2);
    const std::uint32_t rate = u32_at(blob, at + 4);
    const std::uint16_t bits = u16_at(blob, at + 14);
    std::uint16_t valid_bits = 0;
    // The extensible form needs 40 bytes. Its subformat begins with the same 1 or 3 as a plain
    // tag, so one set of branches serves both.
    if (tag == 0xFFFE) {
        if (blob.size() < at + 40) return std::nullopt;
        valid_bits = u16_at(blob, at + 18);
        tag = static_cast<std::uint16_t>(u32_at(blob, at + 24));  // the subformat's first field
    }
    AudioConfig config{rate, channels, SampleFormat::I16, std::nullopt};
    if (tag == 3 && bits == 32) {
        config.format = SampleFormat::F32;
    } else if (tag == 3 && bits == 64) {
        config.format = SampleFormat::F64;
    } else if (tag == 1 && bits == 8) {
        config.format = SampleFormat::U8;
    } else if (tag == 1 && bits == 16) {
        config.format = SampleFormat::I16;
    } else if (tag == 1 && (bits == 24 || bits == 32)) {
        config.format = SampleFormat::I32;
    } else {
        return std::nullopt;
    }
    // Valid bits are reported only where they differ: 24 in 32 gives 24, while 16 in 16 and a
    // plain format give 0.
    return std::pair{config, valid_bits == bits ? std::uint16_t{0} : valid_bits};
}

}  // namespace

// Asks the driver itself, as the audio service's process, through the topology filter. Nothing is
// returned without a driver or when the open or the request fails.
std::optional<bool> SimDriver::jack_connected(bool capture) {
    std::shared_lock lock(state_mutex_);
    if (host_ == nullptr) return std::nullopt;
    lumaduct::sim::SimIoManager& io = host_->io();
    HANDLE filter = nullptr;
    if (!NT_SUCCESS(io.open_device(*audio_service_, capture ? u"\\topo_c" : u"\\topo_r", &filter))) {
        return std::nullopt;
    }
    const std::vector<unsigned char> input =
        pin_property(lumaduct::core::KSPROPSETID_Jack, lumaduct::core::KSPROPERTY_JACK_DESCRIPTION, capture ? 1 : 0);
    // Room for the list header and exactly one description; a shorter answer counts as failure.
    unsigned char output[sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION)] = {};
    ULONG returned = 0;
    const NTSTATUS status = io.device_io_control(*audio_service_, filter, IOCTL_KS_PROPERTY, input.data(),
                                                 static_cast<ULONG>(input.size()), output, sizeof output, &returned);
    // Closed before the status is looked at, so a failed request leaves no handle open.
    io.close_handle(*audio_service_, filter);
    if (!NT_SUCCESS(status) || returned < sizeof output) return std::nullopt;
    KSJACK_DESCRIPTION jack;
    std::memcpy(&jack, output + sizeof(KSMULTIPLE_ITEM), sizeof jack);
    return jack.is_connected != 0;
}

// Returns the first endpoint in the store whose path ends in the driver's wave filter for this
// direction.
std::optional<SimDriver::EndpointEntry> SimDriver::endpoint_entry(bool capture) {
    std::shared_lock lock(state_mutex_);
    if (host_ == nullptr) return std::nullopt;
    lumaduct::sim::SimRegistry& registry = host_->kernel().registry();
    const std::u16string flow_key =
        capture ? lumaduct::core::kEndpointStoreCapture : lumaduct::core::kEndpointStoreRender;
    for (const std::u16string& id : registry.subkeys(flow_key)) {
        const std::u16string properties = flow_key + u"\\" + id + lumaduct::core::kEndpointPropertiesKey;
        lumaduct::sim::SimRegistry::Value path;
        if (!registry.get_value(properties, lumaduct::core::kEndpointNameValue, path)) continue;
        std::u16string text(path.data.size() / 2, u'\0');
        std::memcpy(text.data(), path.data.data(), text.size() * 2);
        // Cut at the terminator, since the comparison looks at the end of the text and a trailing
        // null would spoil it.
        if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
        if (!ends_with_ignoring_case(text, capture ? u"\\wave_c" : u"\\wave_r")) continue;
        // Returned even if the format is absent or unreadable; format then stays empty and the
        // valid bits 0.
        EndpointEntry entry{id, std::nullopt, 0};
        lumaduct::sim::SimRegistry::Value format;
        if (registry.get_value(properties, lumaduct::core::kDeviceFormatValue, format)) {
            // The format follows the property value's 8-byte header.
            if (auto parsed = parse_wave_format(format.data, 8)) {
                entry.format = parsed->first;
                entry.valid_bits = parsed->second;
            }
        }
        return entry;
    }
    return std::nullopt;
}

}  // namespace ostrelle::platform::sim
