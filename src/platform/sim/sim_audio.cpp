/*
 * Simulates the audio side of a Windows machine: endpoints, default devices, streams and change
 * notifications. The state sits in a shared Impl, which endpoints, lists and registrations keep
 * alive. Calls that stand for system calls first check that the thread has COM, then let a planted
 * fault answer, then read or change the state under `mutex`. Changes are queued by post, and one
 * notifier thread delivers them in order with `mutex` released. Where locks nest, `jack_mutex` or
 * `delivery_mutex` is taken before `mutex`.
 */
#include "platform/sim/sim_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/utf.h"
#include "base/wav.h"
#include "platform/os.h"
#include "platform/sim/sim_audio_internal.h"
#include "platform/sim/sim_audio_source.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

constexpr std::uint32_t kNullPointer = 0x80004003;      // E_POINTER

// Index into the table of defaults. All would land on the capture row, so default_endpoint refuses
// it before coming here.
std::size_t flow_index(AudioFlow flow) {
    return flow == AudioFlow::Render ? 0 : 1;
}

// The text under which a fault can be planted for calls that name a direction rather than a
// device.
std::string_view flow_subject(AudioFlow flow) {
    switch (flow) {
        case AudioFlow::Render:
            return "render";
        case AudioFlow::Capture:
            return "capture";
        case AudioFlow::All:
            return "all";
    }
    return "all";
}

// The driver's format before a client has set one.
constexpr AudioConfig kDriverInitialFormat{48000, 2, SampleFormat::I16, std::nullopt};

}  // namespace

// Numbers threads in the order they first ask. Unlike a system thread id, a number is not given
// out again after its thread ends, so a new thread cannot inherit the COM state of a finished one.
std::uint64_t thread_token() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next.fetch_add(1);
    return token;
}

SystemError audio_failure(std::uint32_t hresult) {
    std::string message(audio_error_message(hresult));
    // An HRESULT of the form 0x8007xxxx wraps a Win32 code in its low 16 bits. When the audio
    // table has no text, 0x80070005 is therefore looked up as code 5.
    if (message.empty() && (hresult & 0xFFFF0000u) == 0x80070000u) message = errors::message(hresult & 0xFFFFu);
    return SystemError{hresult, std::move(message)};
}

// ---- sources ----------------------------------------------------------------------------------

SimAudioSource SimAudioSource::sine(double frequency, double amplitude) {
    SimAudioSource source;
    source.kind = Kind::Sine;
    source.frequency = frequency;
    source.amplitude = amplitude;
    return source;
}

SimAudioSource SimAudioSource::noise(double amplitude, std::uint32_t seed) {
    SimAudioSource source;
    source.kind = Kind::Noise;
    source.amplitude = amplitude;
    source.seed = seed;
    return source;
}

SimAudioSource SimAudioSource::wav(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                                   bool loop) {
    SimAudioSource source;
    source.kind = Kind::Wav;
    // Kept behind a shared pointer to const data, so copies of the source share one block of
    // samples instead of duplicating a whole recording.
    source.samples = std::make_shared<const std::vector<float>>(std::move(samples));
    source.sample_rate = sample_rate;
    source.channels = channels;
    source.loop = loop;
    return source;
}

SimAudioSource SimAudioSource::host(std::string device, std::shared_ptr<SimAudioFeed> feed) {
    SimAudioSource source;
    source.kind = Kind::Host;
    source.host_device = std::move(device);
    source.feed = std::move(feed);
    return source;
}

// Brings a file into the float form that wav() takes; a file that cannot be read gives the
// reader's error.
base::Result<SimAudioSource> SimAudioSource::wav_file(const std::filesystem::path& file, bool loop) {
    auto audio = base::read_wav_file(file);
    if (!audio) return base::fail(audio.error());
    std::vector<float> samples;
    if (const auto* ints = std::get_if<std::vector<std::int16_t>>(&audio->samples)) {
        samples.reserve(ints->size());
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0, so no sample
        // leaves the range. Float files are taken over unscaled.
        for (std::int16_t s : *ints) samples.push_back(static_cast<float>(s) / 32768.0f);
    } else {
        samples = std::get<std::vector<float>>(audio->samples);
    }
    return wav(std::move(samples), audio->format.sample_rate, audio->format.channels, loop);
}

// ---- endpoints, lists, registrations -----------------------------------------------------------

namespace {

// The caller's end of a stream. Destroying it releases the core; the machine and the device keep
// weak references, so they do not hold a stream open after its owner has let go.
class SimStreamHandle final : public AudioStream {
public:
    explicit SimStreamHandle(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
    ~SimStreamHandle() override { core_->release(); }
    SystemStatus play() override { return core_->play(); }
    SystemStatus pause() override { return core_->pause(); }

private:
    std::shared_ptr<StreamCore> core_;
};

// One caller's view of a device record. It shares ownership, so it still answers after the device
// is removed, with state() reporting not_present. The flow, id and stored name are set before a
// record is listed and are read without the lock; state, format and presence change later and need
// it.
class SimEndpoint final : public AudioEndpoint {
public:
    SimEndpoint(std::shared_ptr<SimAudio::Impl> audio, std::shared_ptr<DeviceRecord> device)
        : audio_(std::move(audio)), device_(std::move(device)) {}

    AudioFlow flow() const override { return device_->flow; }

    SystemResult<std::u16string> id() override {
        if (!audio_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
        if (auto code = audio_->take_fault(SimAudio::kId, device_.get())) return audio_error_result(*code);
        return device_->id16;
    }

    SystemResult<std::uint32_t> state() override {
        if (!audio_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
        if (auto code = audio_->take_fault(SimAudio::kState, device_.get())) return audio_error_result(*code);
        // A driver endpoint's state follows its jack, so it is brought up to date first. This must
        // come before the lock below, because the sync takes the same mutex.
        if (device_->kind != DeviceKind::Plain) audio_->sync_driver_jacks();
        std::lock_guard lock(audio_->mutex);
        return device_->present ? device_->state : endpoint_state::not_present;
    }

    // Reading a name has three steps that can fail separately: opening the store, reading and
    // converting. They are tried in that order, and the first planted fault decides which step the
    // error names.
    tl::expected<std::u16string, EndpointNameError> friendly_name() override {
        using Step = EndpointNameError::Step;
        if (!audio_->com_ready()) {
            return tl::unexpected(EndpointNameError{Step::OpenStore, audio_failure(audio_error::com_not_initialized)});
        }
        if (auto code = audio_->take_fault(SimAudio::kOpenPropertyStore, device_.get())) {
            return tl::unexpected(EndpointNameError{Step::OpenStore, audio_failure(*code)});
        }
        if (auto code = audio_->take_fault(SimAudio::kReadName, device_.get())) {
            return tl::unexpected(EndpointNameError{Step::Read, audio_failure(*code)});
        }
        if (auto code = audio_->take_fault(SimAudio::kConvertName, device_.get())) {
            return tl::unexpected(EndpointNameError{Step::Convert, audio_failure(*code)});
        }
        return device_->stored_name;
    }

    SystemResult<AudioConfig> default_config() override {
        if (!audio_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
        if (auto code = audio_->take_fault(SimAudio::kDefaultConfig, device_.get())) return audio_error_result(*code);
        return current_format();
    }

    SystemResult<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                  StreamErrorCallback error) override {
        return build(AudioFlow::Capture, config, std::move(data), nullptr, std::move(error));
    }

    SystemResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                   StreamErrorCallback error) override {
        return build(AudioFlow::Render, config, nullptr, std::move(data), std::move(error));
    }

    SystemResult<std::unique_ptr<EndpointVolume>> activate_volume() override {
        if (!audio_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
        if (auto code = audio_->take_fault(SimAudio::kActivateVolume, device_.get())) return audio_error_result(*code);
        {
            std::lock_guard lock(audio_->mutex);
            // Only a removed device is refused. An endpoint that is unplugged or disabled still
            // hands out its volume.
            if (!device_->present) return audio_error_result(audio_error::device_invalidated);
        }
        return make_sim_endpoint_volume(audio_, device_);
    }

private:
    // The format the endpoint runs at; fails for an endpoint that is not active.
    SystemResult<AudioConfig> current_format() {
        // A driver endpoint's format belongs to the driver and may have changed since the record
        // was made, so it is copied in again here. The driver is asked before the mutex is taken,
        // because its own listener call takes that mutex from inside the driver. An entry without
        // a format leaves the last known one in place.
        if (device_->kind != DeviceKind::Plain) {
            audio_->sync_driver_jacks();
            const auto entry = audio_->driver.endpoint_entry(device_->kind == DeviceKind::DriverMicrophone);
            std::lock_guard lock(audio_->mutex);
            if (entry && entry->format) {
                device_->config = *entry->format;
                device_->valid_bits = entry->valid_bits;
            }
        }
        std::lock_guard lock(audio_->mutex);
        if (!device_->present || device_->state != endpoint_state::active) {
            return audio_error_result(audio_error::device_invalidated);
        }
        return device_->config;
    }

    // Shared by input and output streams; the callback for the other direction is null. Checks run
    // from COM to direction, planted fault, device state, format and buffer size, and the first
    // that fails decides the error.
    SystemResult<std::unique_ptr<AudioStream>> build(AudioFlow flow, const StreamConfig& config, InputCallback input,
                                                     OutputCallback output, StreamErrorCallback error) {
        if (!audio_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
        if (device_->flow != flow) return audio_error_result(kInvalidArgument);
        if (auto code = audio_->take_fault(SimAudio::kBuildStream, device_.get())) return audio_error_result(*code);
        auto format = current_format();
        if (!format) return tl::unexpected(format.error());
        // The format must match the endpoint's exactly, as no conversion is done. A 44100 Hz
        // request on a 48000 Hz endpoint is refused.
        if (config.channels != format->channels || config.sample_rate != format->sample_rate ||
            config.format != format->format) {
            return audio_error_result(audio_error::unsupported_format);
        }
        if (config.buffer_frames) {
            const std::uint32_t frames = *config.buffer_frames;
            const auto& range = format->buffer_size;
            // Zero frames are refused even when the endpoint gives no range. The limits are
            // inclusive: with a range of 480 to 4800, both ends pass and 479 does not.
            if (frames == 0 || (range && (frames < range->min_frames || frames > range->max_frames))) {
                return audio_error_result(kInvalidArgument);
            }
        }
        auto core = std::make_shared<StreamCore>(audio_, device_, config, std::move(input), std::move(output),
                                                 std::move(error));
        {
            std::lock_guard lock(audio_->mutex);
            // Expired entries are swept out whenever a stream is added, so a device that is opened
            // again and again does not collect dead references.
            std::erase_if(device_->streams, [](const std::weak_ptr<StreamCore>& s) { return s.expired(); });
            device_->streams.push_back(core);
            audio_->streams.push_back(core);
        }
        // The thread starts after the stream is listed, so a device change that comes once it runs
        // can find the stream and fail it. The lock is already released by then.
        core->start_thread();
        return std::unique_ptr<AudioStream>(new SimStreamHandle(std::move(core)));
    }

    std::shared_ptr<SimAudio::Impl> audio_;
    std::shared_ptr<DeviceRecord> device_;
};

// A snapshot of the devices that matched when the list was made. Indexes stay valid however the
// machine changes, and an item whose device has since gone still yields an endpoint.
class SimCollection final : public EndpointCollection {
public:
    SimCollection(std::shared_ptr<SimAudio::Impl> audio, std::vector<std::shared_ptr<DeviceRecord>> devices)
        : audio_(std::move(audio)), devices_(std::move(devices)) {}

    std::uint32_t count() const override { return static_cast<std::uint32_t>(devices_.size()); }

    SystemResult<AudioEndpointRef> item(std::uint32_t index) override {
        // The fault's subject is the index as text, such as "2", and it is consulted before the
        // range check, so it can also fire for an index past the end.
        if (auto code = audio_->take_fault(SimAudio::kItem, std::to_string(index))) return audio_error_result(*code);
        if (index >= devices_.size()) return audio_error_result(kInvalidArgument);
        return std::make_shared<SimEndpoint>(audio_, devices_[index]);
    }

private:
    std::shared_ptr<SimAudio::Impl> audio_;
    std::vector<std::shared_ptr<DeviceRecord>> devices_;
};

// Ties a client's registration to an object's lifetime. Removal goes by number, so a second one,
// from the destructor after unregister(), finds nothing and does no harm. When a planted fault
// makes unregister() fail, the client stays registered until this object is destroyed.
class SimRegistration final : public EndpointNotificationRegistration {
public:
    SimRegistration(std::shared_ptr<SimAudio::Impl> audio, std::uint64_t number)
        : audio_(std::move(audio)), number_(number) {}
    ~SimRegistration() override { remove(); }

    SystemStatus unregister() override {
        if (auto code = audio_->take_fault(SimAudio::kUnregister)) {
            return audio_error_result(*code);
        }
        remove();
        return {};
    }

private:
    void remove() {
        // The notifier holds this lock while it calls clients. A removal from another thread
        // therefore waits for the delivery in progress, and the client gets no calls after it
        // returns.
        std::lock_guard lock(audio_->delivery_mutex);
        std::erase_if(audio_->clients, [&](const SimAudio::Impl::Registered& r) { return r.number == number_; });
    }

    std::shared_ptr<SimAudio::Impl> audio_;
    std::uint64_t number_;
};

}  // namespace

// ---- the machine's state -------------------------------------------------------------------------

SimAudio::Impl::Impl(base::Clock& clock_, Faults& faults_, SimDriver& driver_)
    : clock(clock_), faults(faults_), driver(driver_) {}

// Expects the caller to hold `mutex`, as do the other helpers here that touch devices without
// locking. Gives null for an unknown id.
std::shared_ptr<DeviceRecord> SimAudio::Impl::find(std::string_view id) const {
    for (const auto& device : devices) {
        if (device->id == id) return device;
    }
    return nullptr;
}

void SimAudio::Impl::post(Notification notification) {
    // Numbers rise by one per notification and `queued` holds the latest. Registrations compare
    // against them to skip old news, and flush_notifications compares the count with `delivered`.
    notification.number = ++queued;
    queue.push_back(std::move(notification));
    // Wakes all waiters because the notifier and flush_notifications share this condition
    // variable; waking one could pick the wrong thread.
    queue_cv.notify_all();
}

void SimAudio::Impl::post_volume(const std::shared_ptr<DeviceRecord>& device, const EventContext& context) {
    Notification notification{Notification::Kind::Volume, device->id16};
    notification.device = device;
    // The listeners are copied as they are at the moment of the change, so one added later does
    // not hear about it.
    notification.listeners = device->volume_callbacks;
    notification.volume.event_context = context;
    notification.volume.muted = device->muted;
    const float span = device->range.max_db - device->range.min_db;
    // The scalar is the level's linear place within the decibel range: -24 dB in a range of -96 to
    // 0 gives 72 / 96 = 0.75. A range of zero width gives 0 instead of a division by zero.
    notification.volume.master_level_scalar = span > 0.0F ? (device->level_db - device->range.min_db) / span : 0.0F;
    post(std::move(notification));
}

// Moves a device to a new state with what follows from it. Setting the same state again does
// nothing, so clients get no duplicate. The state change is queued before any change of defaults,
// and clients hear them in that order. Leaving the active state fails the device's streams and
// passes its roles on; entering it fills roles nobody holds. A move between two inactive states is
// merely announced.
void SimAudio::Impl::change_state(DeviceRecord& device, std::uint32_t state) {
    const std::uint32_t old = device.state;
    if (old == state) return;
    device.state = state;
    post({Notification::Kind::State, device.id16, state});
    if (old == endpoint_state::active) {
        for (const auto& stream : streams_of(device)) stream->fail(audio_error::device_invalidated);
        move_defaults_from(device);
    } else if (state == endpoint_state::active) {
        adopt_defaults(device);
    }
}

// An empty id means that the role has no default, and clients are told so with an empty id.
// Choosing the current default again announces nothing.
void SimAudio::Impl::set_default(AudioFlow flow, AudioRole role, const std::string& id) {
    std::string& current = defaults[flow_index(flow)][static_cast<std::size_t>(role)];
    if (current == id) return;
    current = id;
    const auto device = find(id);
    post({Notification::Kind::Default, device ? device->id16 : std::u16string{}, 0, flow, role});
}

// Fills vacant roles and leaves taken ones alone. On a machine without defaults the first active
// device gets all three roles of its flow, and the second gets none.
void SimAudio::Impl::adopt_defaults(const DeviceRecord& device) {
    for (AudioRole role : {AudioRole::Console, AudioRole::Multimedia, AudioRole::Communications}) {
        if (defaults[flow_index(device.flow)][static_cast<std::size_t>(role)].empty()) {
            set_default(device.flow, role, device.id);
        }
    }
}

// Hands the roles this device held to the first other active device of the same flow, in list
// order, or leaves them empty when there is none. Roles held by another device stay where they
// are.
void SimAudio::Impl::move_defaults_from(const DeviceRecord& device) {
    std::string next;
    for (const auto& other : devices) {
        if (other.get() != &device && other->present && other->flow == device.flow &&
            other->state == endpoint_state::active) {
            next = other->id;
            break;
        }
    }
    for (AudioRole role : {AudioRole::Console, AudioRole::Multimedia, AudioRole::Communications}) {
        if (defaults[flow_index(device.flow)][static_cast<std::size_t>(role)] == device.id) {
            set_default(device.flow, role, next);
        }
    }
}

// Turns the weak references into owning ones, so the streams returned cannot be destroyed while
// the caller works through them.
std::vector<std::shared_ptr<StreamCore>> SimAudio::Impl::streams_of(DeviceRecord& device) {
    std::vector<std::shared_ptr<StreamCore>> live;
    for (const auto& weak : device.streams) {
        if (auto stream = weak.lock()) live.push_back(std::move(stream));
    }
    return live;
}

// Like streams_of for the whole machine, and it drops expired references on the way.
std::vector<std::shared_ptr<StreamCore>> SimAudio::Impl::all_streams() {
    std::erase_if(streams, [](const std::weak_ptr<StreamCore>& s) { return s.expired(); });
    std::vector<std::shared_ptr<StreamCore>> live;
    for (const auto& weak : streams) {
        if (auto stream = weak.lock()) live.push_back(std::move(stream));
    }
    return live;
}

// Takes `mutex` itself, so it is called before locking. Either kind of apartment counts as
// initialized.
bool SimAudio::Impl::com_ready() const {
    const std::uint64_t token = thread_token();
    std::lock_guard lock(mutex);
    return com_threads.count(token) != 0 || sta_threads.count(token) != 0;
}

std::optional<std::uint32_t> SimAudio::Impl::take_fault(FaultKey key, const DeviceRecord* device) {
    // Both the id and the name are offered, so a fault can be planted under whichever the planter
    // knows.
    return faults.take(key, {device->id, device->name}, false);
}

std::optional<std::uint32_t> SimAudio::Impl::take_fault(FaultKey key, std::string_view subject) {
    return faults.take(key, subject);
}

// Brings the driver endpoints in line with their jacks. `jack_mutex` covers both the reading and
// its use; without it a thread with an older reading could overwrite the state set by a newer one.
// The driver is asked while `mutex` is free, and no answer leaves the endpoint as it was.
void SimAudio::Impl::sync_driver_jacks() {
    std::lock_guard jack_lock(jack_mutex);
    for (DeviceKind kind : {DeviceKind::DriverMicrophone, DeviceKind::DriverSpeakers}) {
        const auto connected = driver.jack_connected(kind == DeviceKind::DriverMicrophone);
        if (!connected) continue;
        std::lock_guard lock(mutex);
        for (const auto& device : devices) {
            if (device->kind == kind && device->present) {
                change_state(*device, *connected ? endpoint_state::active : endpoint_state::unplugged);
            }
        }
    }
}

// Lists the driver's microphone and speakers. The id, format and valid bits come from the driver's
// entry where there is one, otherwise from fixed values.
void SimAudio::Impl::add_driver_endpoints() {
    for (DeviceKind kind : {DeviceKind::DriverMicrophone, DeviceKind::DriverSpeakers}) {
        const bool capture = kind == DeviceKind::DriverMicrophone;
        const auto entry = driver.endpoint_entry(capture);
        auto device = std::make_shared<DeviceRecord>();
        device->id16 = entry
                           ? entry->id
                           : (capture ? u"{0.0.1.00000000}.{ostrelle-capture}" : u"{0.0.0.00000000}.{ostrelle-render}");
        device->id = base::utf16_to_utf8_lossy(device->id16);
        device->name = std::string(capture ? kDriverMicrophone : kDriverSpeakers);
        device->stored_name = base::utf8_to_utf16_lossy(device->name);
        device->flow = capture ? AudioFlow::Capture : AudioFlow::Render;
        device->config = entry && entry->format ? *entry->format : kDriverInitialFormat;
        device->valid_bits = entry ? entry->valid_bits : 0;
        // Starting unplugged lets the sync at the end do the plugging in through change_state.
        // Clients then hear of the device first and of its active state afterwards, and vacant
        // default roles are filled.
        device->state = endpoint_state::unplugged;
        device->kind = kind;
        std::lock_guard lock(mutex);
        devices.push_back(device);
        post({Notification::Kind::Added, device->id16});
    }
    sync_driver_jacks();
}

// Takes the driver's endpoints away while leaving plain devices alone. Streams on an active
// endpoint are failed and its roles passed on before the removal is announced.
void SimAudio::Impl::remove_driver_endpoints() {
    std::lock_guard lock(mutex);
    for (const auto& device : devices) {
        if (device->kind == DeviceKind::Plain) continue;
        for (const auto& stream : streams_of(*device)) stream->forget_recording();
        device->present = false;
        if (device->state == endpoint_state::active) {
            for (const auto& stream : streams_of(*device)) stream->fail(audio_error::device_invalidated);
            move_defaults_from(*device);
        }
        post({Notification::Kind::Removed, device->id16});
    }
    // Erased after the loop, since removing entries during it would invalidate the iteration.
    // Endpoints that callers still hold keep their records.
    std::erase_if(devices, [](const auto& device) { return !device->present; });
}

// Body of the notifier thread: takes one notification at a time and delivers it with `mutex`
// released, so a client may call back into the audio API.
void SimAudio::Impl::run_notifier() {
    std::unique_lock lock(mutex);
    // Counts this thread as having COM; otherwise API calls made from inside a notification would
    // be refused.
    com_threads.insert(thread_token());
    for (;;) {
        queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        // The wait ends with an empty queue only when stopping, so this is the way out of the
        // thread.
        if (queue.empty()) return;
        Notification next = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        if (next.kind == Notification::Kind::SyncJacks) {
            // Everything but a jack sync is delivered to clients or listeners. Changes found by
            // the sync are queued as notifications of their own and go out in later rounds.
            sync_driver_jacks();
        } else {
            std::lock_guard delivery(delivery_mutex);
            // A copy: a client may unregister (itself or another) while it is called.
            const std::vector<Registered> current = clients;
            for (const Registered& registered : current) {
                // Skips what was queued before the client registered. With `queued` at 5 on
                // registration, numbers 1 to 5 are passed over and 6 is the first one it hears.
                if (next.number <= registered.since || next.kind == Notification::Kind::Volume) continue;
                EndpointNotificationClient& client = *registered.client;
                switch (next.kind) {
                    case Notification::Kind::Added:
                        client.on_device_added(next.id);
                        break;
                    case Notification::Kind::Removed:
                        client.on_device_removed(next.id);
                        break;
                    case Notification::Kind::State:
                        client.on_device_state_changed(next.id, next.state);
                        break;
                    case Notification::Kind::Default:
                        client.on_default_device_changed(next.flow, next.role, next.id);
                        break;
                    case Notification::Kind::SyncJacks:
                    case Notification::Kind::Volume:
                        break;
                }
            }
            if (next.kind == Notification::Kind::Volume) {
                // Each listener from the snapshot is looked up again just before its call, because
                // it may have been unregistered since the change. The lookup needs `mutex`, but
                // the call is made without it so that the listener can use the volume itself.
                for (const auto& callback : next.listeners) {
                    bool registered = false;
                    {
                        std::lock_guard guard(mutex);
                        const auto& held = next.device->volume_callbacks;
                        registered = std::find(held.begin(), held.end(), callback) != held.end();
                    }
                    if (registered) callback->on_notify(&next.volume);
                }
            }
        }
        lock.lock();
        // Counted after the callbacks have returned, and after a sync has queued its findings, so
        // flush_notifications waits for those as well.
        ++delivered;
        queue_cv.notify_all();
    }
}

// ---- SimAudio ------------------------------------------------------------------------------------

SimAudio::SimAudio(base::Clock& clock, Faults& faults, SimDriver& driver, const Setup& setup)
    : impl_(std::make_shared<Impl>(clock, faults, driver)) {
    impl_->manual.store(setup.pacing == Pacing::Manual);
    // The thread gets a plain pointer, so it does not keep Impl alive; the destructor joins it
    // before letting go of Impl.
    impl_->notifier = std::thread([impl = impl_.get()] {
        os::set_current_thread_name("sim-audio-notify");
        impl->run_notifier();
    });
    for (const SimAudioDevice& device : setup.devices) add_device(device);
    // Chosen defaults are given by device name, so they can be applied only once the devices
    // exist. A name that matches none is passed over.
    for (const Setup::Default& chosen : setup.defaults) {
        const std::string id = id_of(chosen.name);
        if (!id.empty()) set_default(chosen.flow, chosen.role, id);
    }
    // Driver endpoints come after the plain devices and chosen defaults, so they take over only
    // roles still vacant.
    if (driver.installed()) impl_->add_driver_endpoints();
    // The listener holds a weak reference, so a driver that outlives this object does not keep its
    // state alive, and a late call finds nothing to do.
    std::weak_ptr<Impl> weak = impl_;
    driver.set_listener([weak](SimDriver::Change change) {
        auto impl = weak.lock();
        if (!impl) return;
        switch (change) {
            case SimDriver::Change::Installed:
                impl->add_driver_endpoints();
                break;
            case SimDriver::Change::Removing:
                impl->remove_driver_endpoints();
                break;
            case SimDriver::Change::Jack: {
                // Inside the driver: only take note; the notification thread reads the jacks.
                std::lock_guard lock(impl->mutex);
                impl->post({Impl::Notification::Kind::SyncJacks});
                break;
            }
        }
    });
}

// The driver is cut off first so that it queues nothing more. Notifications not yet delivered are
// dropped. The join happens without `mutex`, which the notifier needs in order to finish, so this
// must not run on the notifier thread, from inside a callback. Clients are let go explicitly
// because endpoints or streams may keep Impl alive longer.
SimAudio::~SimAudio() {
    impl_->driver.set_listener(nullptr);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->queue.clear();
        impl_->queue_cv.notify_all();
    }
    impl_->notifier.join();
    std::lock_guard delivery(impl_->delivery_mutex);
    impl_->clients.clear();
}

SystemStatus SimAudio::ensure_com_initialized() {
    const std::uint64_t token = thread_token();
    {
        std::lock_guard lock(impl_->mutex);
        // A thread that is already initialized succeeds here without using up a planted fault.
        if (impl_->com_threads.count(token) != 0) return {};
    }
    if (auto code = impl_->take_fault(kComInitialize)) return audio_error_result(*code);
    // A thread with a single-threaded apartment meets RPC_E_CHANGED_MODE, which counts as done.
    std::lock_guard lock(impl_->mutex);
    impl_->com_threads.insert(token);
    return {};
}

// Lists devices in steps that can fail separately, and the error names the step. The result is a
// snapshot; later changes do not show in it.
tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> SimAudio::endpoints(AudioFlow flow,
                                                                                         std::uint32_t state_mask) {
    using Step = EndpointListError::Step;
    const auto failed = [](Step step, std::uint32_t code) {
        return tl::unexpected(EndpointListError{step, audio_failure(code)});
    };
    if (!impl_->com_ready()) return failed(Step::CreateEnumerator, audio_error::com_not_initialized);
    if (auto code = impl_->take_fault(kCreateEnumerator)) return failed(Step::CreateEnumerator, *code);
    if (auto code = impl_->take_fault(kEnumerate, flow_subject(flow))) return failed(Step::Enumerate, *code);
    // Refuses an empty mask and any bit outside the known states, rather than answering with an
    // empty list.
    if (state_mask == 0 || (state_mask & ~endpoint_state::all) != 0) return failed(Step::Enumerate, kInvalidArgument);
    impl_->sync_driver_jacks();
    std::vector<std::shared_ptr<DeviceRecord>> listed;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& device : impl_->devices) {
            // States are single bits, so one mask can ask for several at once, for example active
            // and unplugged.
            if ((flow == AudioFlow::All || device->flow == flow) && (device->state & state_mask) != 0) {
                listed.push_back(device);
            }
        }
    }
    if (auto code = impl_->take_fault(kCount)) return failed(Step::Count, *code);
    return std::make_unique<SimCollection>(impl_, std::move(listed));
}

SystemResult<AudioEndpointRef> SimAudio::default_endpoint(AudioFlow flow, AudioRole role) {
    if (!impl_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
    if (auto code = impl_->take_fault(kCreateEnumerator)) return audio_error_result(*code);
    if (flow == AudioFlow::All) return audio_error_result(kInvalidArgument);
    if (auto code = impl_->take_fault(kDefaultEndpoint, flow_subject(flow))) return audio_error_result(*code);
    impl_->sync_driver_jacks();
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(impl_->defaults[flow_index(flow)][static_cast<std::size_t>(role)]);
    // Having no default is a success with an empty reference, which callers must tell apart from
    // an error.
    if (!device) return AudioEndpointRef{};
    return std::make_shared<SimEndpoint>(impl_, device);
}

SystemResult<std::unique_ptr<EndpointNotificationRegistration>> SimAudio::register_notifications(
    std::shared_ptr<EndpointNotificationClient> client) {
    if (!impl_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
    if (auto code = impl_->take_fault(kCreateEnumerator)) return audio_error_result(*code);
    if (!client) return audio_error_result(kNullPointer);
    if (auto code = impl_->take_fault(kRegister)) return audio_error_result(*code);
    std::uint64_t since = 0;
    {
        std::lock_guard lock(impl_->mutex);
        // Notes how far the queue had got, so the client is spared changes made before it asked,
        // even those still waiting for delivery.
        since = impl_->queued;
    }
    // Also guards the registration counter. Registering waits here while the notifier is
    // delivering on another thread.
    std::lock_guard delivery(impl_->delivery_mutex);
    const std::uint64_t number = impl_->next_registration++;
    impl_->clients.push_back({number, std::move(client), since});
    return std::unique_ptr<EndpointNotificationRegistration>(new SimRegistration(impl_, number));
}

// Adds a device and returns the id it really got, which callers should use: an empty id, or one
// already taken, is replaced by a generated one. The device is announced before it takes any
// vacant default role.
std::string SimAudio::add_device(SimAudioDevice spec) {
    std::lock_guard lock(impl_->mutex);
    auto device = std::make_shared<DeviceRecord>();
    const std::uint64_t number = impl_->next_device++;
    if (spec.id.empty() || impl_->find(spec.id)) {
        // The doubled braces print as single ones. A capture device with number 10 gets
        // {0.0.1.00000000}.{5ea1a0d0-0000-4000-8000-00000000000a}.
        spec.id = fmt::format("{{0.0.{}.00000000}}.{{5ea1a0d0-0000-4000-8000-{:012x}}}",
                              spec.flow == AudioFlow::Render ? 0 : 1, number);
    }
    device->id = spec.id;
    device->id16 = base::utf8_to_utf16_lossy(spec.id);
    device->name = spec.name;
    // The stored name is what friendly_name() returns and may differ from the name used for
    // lookups and faults, for instance to hold text that is not valid UTF-16.
    device->stored_name = spec.stored_name ? *spec.stored_name : base::utf8_to_utf16_lossy(spec.name);
    device->flow = spec.flow == AudioFlow::Render ? AudioFlow::Render : AudioFlow::Capture;
    device->config = spec.config;
    device->valid_bits = spec.valid_bits;
    device->state = spec.state;
    device->actual_rate = spec.actual_rate;
    device->source = std::move(spec.source);
    device->taps = std::move(spec.taps);
    impl_->devices.push_back(device);
    impl_->post({Impl::Notification::Kind::Added, device->id16});
    if (device->state == endpoint_state::active) impl_->adopt_defaults(*device);
    return device->id;
}

// Unknown ids are ignored. Clients hear of the new defaults before the removal itself. The record
// lives on, marked as not present, for endpoints and streams that still hold it.
void SimAudio::remove_device(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    if (!device) return;
    device->present = false;
    if (device->state == endpoint_state::active) {
        for (const auto& stream : impl_->streams_of(*device)) stream->fail(audio_error::device_invalidated);
        impl_->move_defaults_from(*device);
    }
    impl_->post({Impl::Notification::Kind::Removed, device->id16});
    std::erase(impl_->devices, device);
}

void SimAudio::set_state(std::string_view id, std::uint32_t state) {
    std::lock_guard lock(impl_->mutex);
    if (const auto device = impl_->find(id)) impl_->change_state(*device, state);
}

void SimAudio::set_default(AudioFlow flow, AudioRole role, std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    impl_->set_default(flow, role, std::string(id));
}

void SimAudio::set_default(AudioFlow flow, std::string_view id) {
    for (AudioRole role : {AudioRole::Console, AudioRole::Multimedia, AudioRole::Communications}) {
        set_default(flow, role, id);
    }
}

void SimAudio::set_source(std::string_view id, SimAudioSource source) {
    std::lock_guard lock(impl_->mutex);
    if (const auto device = impl_->find(id)) {
        device->source = std::move(source);
        // The version rises with each replacement, so whoever remembers the old number can tell
        // that the source has changed.
        ++device->source_version;
    }
}

std::vector<std::string> SimAudio::device_ids() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> ids;
    for (const auto& device : impl_->devices) ids.push_back(device->id);
    return ids;
}

// Gives the first match in list order when several devices share a name, and an empty string when
// there is none.
std::string SimAudio::id_of(std::string_view name) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& device : impl_->devices) {
        if (device->name == name) return device->id;
    }
    return {};
}

std::vector<std::byte> SimAudio::rendered(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    return device ? device->rendered : std::vector<std::byte>{};
}

// Turns the recorded bytes into floats using the device's format. An unknown id gives the same
// empty result as a device that has rendered nothing.
std::vector<float> SimAudio::rendered_samples(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    if (!device) return {};
    return decode_samples(device->rendered, device->config.format);
}

void SimAudio::clear_rendered(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    if (const auto device = impl_->find(id)) device->rendered.clear();
}

void SimAudio::set_pacing(Pacing pacing) {
    // Stored before the streams are woken, so a stream that was waiting under the old pacing finds
    // the new one when it looks.
    impl_->manual.store(pacing == Pacing::Manual);
    std::vector<std::shared_ptr<StreamCore>> streams;
    {
        std::lock_guard lock(impl_->mutex);
        streams = impl_->all_streams();
    }
    for (const auto& stream : streams) stream->wake();
}

SimAudio::Pacing SimAudio::pacing() const {
    return impl_->manual.load() ? Pacing::Manual : Pacing::Clock;
}

// Moves the streams on by hand and returns when they have answered; under clock pacing it does
// nothing.
void SimAudio::pump() {
    if (!impl_->manual.load()) return;
    std::vector<std::shared_ptr<StreamCore>> streams;
    {
        std::lock_guard lock(impl_->mutex);
        streams = impl_->all_streams();
    }
    // Everyone is asked before anyone is awaited, so the streams can work side by side instead of
    // one after another. Both loops run without `mutex`.
    for (const auto& stream : streams) stream->request_pump();
    for (const auto& stream : streams) stream->await_pump();
}

// Waits until the notifier has caught up, including notifications queued during the wait. It must
// not be called from inside a notification: the one being delivered is not yet counted, so the
// wait would not end.
void SimAudio::flush_notifications() {
    std::unique_lock lock(impl_->mutex);
    impl_->queue_cv.wait(lock, [&] { return impl_->stopping || impl_->delivered == impl_->queued; });
}

void SimAudio::set_stalled(std::string_view id, bool stalled) {
    std::lock_guard lock(impl_->mutex);
    if (const auto device = impl_->find(id)) device->stalled = stalled;
}

void SimAudio::drop_periods(std::string_view id, std::uint32_t periods) {
    std::lock_guard lock(impl_->mutex);
    // Adds to what is still to be dropped, so two calls with 2 and 3 leave 5 more periods.
    if (const auto device = impl_->find(id)) device->drop_periods += periods;
}

// Breaks the device's current streams with the given code but leaves its state and default roles
// alone, so a new stream can be built right away.
void SimAudio::fail_streams(std::string_view id, std::uint32_t code) {
    std::lock_guard lock(impl_->mutex);
    if (const auto device = impl_->find(id)) {
        for (const auto& stream : impl_->streams_of(*device)) stream->fail(code);
    }
}

void SimAudio::drop_callbacks(std::string_view id) {
    std::vector<std::shared_ptr<StreamCore>> streams;
    {
        std::lock_guard lock(impl_->mutex);
        if (const auto device = impl_->find(id)) streams = impl_->streams_of(*device);
    }
    // Outside the machine's lock: a stream thread may need it to finish its period.
    for (const auto& stream : streams) stream->drop_callbacks();
}

// Counts open streams whether they play or are paused; playing_count tells the two apart.
std::size_t SimAudio::stream_count(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    return device ? impl_->streams_of(*device).size() : 0;
}

std::size_t SimAudio::playing_count(std::string_view id) const {
    std::vector<std::shared_ptr<StreamCore>> streams;
    {
        std::lock_guard lock(impl_->mutex);
        if (const auto device = impl_->find(id)) streams = impl_->streams_of(*device);
    }
    return static_cast<std::size_t>(
        std::count_if(streams.begin(), streams.end(), [](const auto& stream) { return stream->playing(); }));
}

void SimAudio::enter_single_threaded_apartment() {
    const std::uint64_t token = thread_token();
    std::lock_guard lock(impl_->mutex);
    // A thread already initialized through ensure_com_initialized keeps that kind of apartment,
    // and the call changes nothing.
    if (impl_->com_threads.count(token) == 0) impl_->sta_threads.insert(token);
}

bool SimAudio::com_initialized_on_this_thread() const {
    return impl_->com_ready();
}

}  // namespace ostrelle::platform::sim
