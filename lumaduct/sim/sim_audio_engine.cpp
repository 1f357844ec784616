/*
 * Plays the audio engine's part against the simulated driver: it opens the wave filter, negotiates
 * a format, creates a pin and reads the cyclic buffer the driver fills. One stream serves all
 * recorders; the first start builds it and the last stop takes it down. A thread wakes on the
 * driver's notification, copies the bytes written since its last reading, and hands them to the
 * recorders' sinks and callbacks. mutex_ guards the sinks and callbacks_mutex_ the callbacks, and
 * the recorder lists change only with both held. The stream's members are set before the thread
 * starts and cleared after it is joined, so it reads them without a lock.
 */
#include "sim/sim_audio_engine.h"

#include <cstring>

#include "core/ks_types.h"
#include "platform/os.h"

namespace lumaduct::sim {

namespace {

constexpr ULONG kNotificationCount = 2;
constexpr ULONG kRequestedFrames = 960;

// Builds a KSP_PIN request as raw bytes, so that callers can append further data to it.
std::vector<unsigned char> property_input(const GUID& set, ULONG id, ULONG flags, ULONG pin) {
    KSP_PIN request{};
    request.property.set = set;
    request.property.id = id;
    request.property.flags = flags;
    request.pin_id = pin;
    std::vector<unsigned char> input(sizeof request);
    std::memcpy(input.data(), &request, sizeof request);
    return input;
}

}  // namespace

SimAudioEngine::SimAudioEngine(SimDriverHost& host)
    : host_(host), process_(host.kernel().create_process("audiodg", false, Token::Service)) {}

SimAudioEngine::~SimAudioEngine() {
    stop();
}

NTSTATUS SimAudioEngine::start_recording(std::size_t* application) {
    return start_recording(application, nullptr);
}

// A null pin_ means that no stream is running. The index put in *application stays valid after the
// recorder stops, because the lists only grow. A recorder that joins late gets only what is read
// after it was added.
NTSTATUS SimAudioEngine::start_recording(std::size_t* application, PeriodCallback on_period, bool keep) {
    if (pin_ == nullptr) {
        const NTSTATUS status = build_stream();
        if (!NT_SUCCESS(status)) {
            tear_down_stream();
            return status;
        }
    }
    std::scoped_lock lock(callbacks_mutex_, mutex_);
    sinks_.emplace_back();
    recording_.push_back(true);
    keeps_sink_.push_back(keep);
    callbacks_.push_back(std::move(on_period));
    *application = sinks_.size() - 1;
    return STATUS_SUCCESS;
}

void SimAudioEngine::stop_recording(std::size_t application) {
    bool any_left = false;
    {
        std::scoped_lock lock(callbacks_mutex_, mutex_);
        if (application >= recording_.size() || !recording_[application]) {
            return;
        }
        recording_[application] = false;
        // Callbacks run under callbacks_mutex_, so once this lock is released the recorder's
        // callback is neither running nor called again.
        callbacks_[application] = nullptr;
        for (bool recording : recording_) {
            any_left = any_left || recording;
        }
    }
    // Called outside the lock: stop() joins the thread, which may need these mutexes to finish its
    // round, and then locks both itself.
    if (!any_left) {
        stop();
    }
}

// On failure it returns at once and leaves what it has built in the members; start_recording then
// calls tear_down_stream, which skips whatever is still null.
NTSTATUS SimAudioEngine::build_stream() {
    SimIoManager& io = host_.io();
    NTSTATUS status = io.open_device(process_, u"\\wave_c", &filter_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The pin's data ranges, then an intersection of them with what the pin offers.
    std::vector<unsigned char> ranges(256);
    ULONG returned = 0;
    std::vector<unsigned char> input =
        property_input(core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, 0);
    status = io.device_io_control(process_, filter_, IOCTL_KS_PROPERTY, input.data(), static_cast<ULONG>(input.size()),
                                  ranges.data(), static_cast<ULONG>(ranges.size()), &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    input = property_input(core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, 0);
    input.insert(input.end(), ranges.begin(), ranges.begin() + returned);  // KSMULTIPLE_ITEM and the ranges
    format_.assign(104, 0);
    status = io.device_io_control(process_, filter_, IOCTL_KS_PROPERTY, input.data(), static_cast<ULONG>(input.size()),
                                  format_.data(), static_cast<ULONG>(format_.size()), &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KSDATAFORMAT header;
    std::memcpy(&header, format_.data(), sizeof header);
    status = io.create_pin(process_, filter_, 0, format_.data(), header.format_size, &pin_);
    if (!NT_SUCCESS(status)) {
        pin_ = nullptr;
        return status;
    }
    PFILE_OBJECT file = io.reference_file(process_, pin_);
    SimPin* pin = SimPortClass::pin_of(file);
    // The reference was needed only for the lookup; the open pin_ handle keeps the pin in place.
    io.dereference_file(file);
    void* notification_stream = nullptr;
    status = pin->stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &notification_stream);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    stream_ = static_cast<IMiniportWaveRTStreamNotification*>(notification_stream);

    // pages_map_user maps into the current process, so the engine's process must be current from
    // here on.
    SimKernel::ProcessScope scope(process_);
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    const ULONG block = header.sample_size;
    // Asks for 960 frames: with 4-byte frames, 3840 bytes and two notifications per round.
    // buffer_bytes_ receives the size actually granted, and run() relies on that one.
    status = stream_->AllocateBufferWithNotification(kNotificationCount, kRequestedFrames * block, &buffer_,
                                                     &buffer_bytes_, &offset, &cache);
    if (!NT_SUCCESS(status)) {
        buffer_ = nullptr;
        return status;
    }
    status = kplat::pages_map_user(kplat::pages_from_mdl(buffer_), true, &buffer_view_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    notification_ = host_.kernel().create_event(kplat::EventKind::Synchronization, false);
    stop_event_ = host_.kernel().create_event(kplat::EventKind::Notification, false);
    status = stream_->RegisterNotificationEvent(notification_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KSRTAUDIO_HWREGISTER position{};
    status = stream_->GetPositionRegister(&position);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    position_register_ = static_cast<const ULONG*>(position.register_address);
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        status = stream_->SetState(state);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Recorded only after success, so a failure at KSSTATE_RUN leaves KSSTATE_PAUSE, the level
        // from which the teardown steps down.
        state_ = state;
    }
    thread_ = std::thread([this] {
        ostrelle::platform::os::set_current_thread_name("sim-audio-engine");
        run();
    });
    return STATUS_SUCCESS;
}

// Loops until the stop event, index 0, is signalled. Callbacks run on this thread with
// callbacks_mutex_ held, so they must not start or stop a recording; captured() takes only mutex_
// and may be called.
void SimAudioEngine::run() {
    SimKernel& kernel = host_.kernel();
    kplat::Event* events[] = {stop_event_, notification_};
    // As Windows' engine does: the position register is a byte offset in the cyclic buffer, and
    // what lies between the last reading and this one is new. A whole buffer written between two
    // readings leaves the register where it was and is not seen, as it is not there either.
    ULONG last = 0;
    for (;;) {
        if (kernel.wait_any(events, 2, nullptr) == 0) {
            return;
        }
        const ULONG now = __atomic_load_n(position_register_, __ATOMIC_ACQUIRE);
        if (now == last || now >= buffer_bytes_) {
            continue;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer_view_);
        std::vector<std::uint8_t> fresh;
        // Past the end of the buffer the new bytes come in two pieces. With 3840 bytes, last =
        // 2880 and now = 960, it takes 960 from the tail and 960 from the front. At now = 0 only
        // the tail is taken.
        if (now > last) {
            fresh.assign(bytes + last, bytes + now);
        } else {
            fresh.assign(bytes + last, bytes + buffer_bytes_);
            fresh.insert(fresh.end(), bytes, bytes + now);
        }
        last = now;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < sinks_.size(); ++i) {
                if (recording_[i] && keeps_sink_[i]) {
                    sinks_[i].insert(sinks_[i].end(), fresh.begin(), fresh.end());
                }
            }
        }
        captured_cv_.notify_all();
        {
            std::lock_guard lock(callbacks_mutex_);
            for (const PeriodCallback& callback : callbacks_) {
                if (callback) {
                    callback(fresh);
                }
            }
        }
    }
}

// Can be called when nothing runs, and again later. The join comes before the teardown because the
// thread still reads the mapped buffer and the position register. Sinks are kept, so captured()
// works afterwards.
void SimAudioEngine::stop() {
    if (thread_.joinable()) {
        host_.kernel().set_event(stop_event_);
        thread_.join();
    }
    tear_down_stream();
    std::scoped_lock lock(callbacks_mutex_, mutex_);
    recording_.assign(recording_.size(), false);
    callbacks_.assign(callbacks_.size(), nullptr);
}

// Undoes build_stream in reverse, from any point it reached. Each member is reset to null, so a
// second call finds nothing to do and a new stream can be built.
void SimAudioEngine::tear_down_stream() {
    SimIoManager& io = host_.io();
    if (stream_ != nullptr) {
        SimKernel::ProcessScope scope(process_);
        // Down one step at a time; the stream refuses anything else.
        while (state_ > KSSTATE_STOP) {
            state_ = static_cast<KSSTATE>(state_ - 1);
            stream_->SetState(state_);
        }
        if (notification_ != nullptr) {
            stream_->UnregisterNotificationEvent(notification_);
        }
        // The user view goes before the buffer, since its pages must not be freed while mapped.
        // The view was recorded in process_, which the scope above makes current.
        if (buffer_view_ != nullptr) {
            kplat::pages_unmap_user(kplat::pages_from_mdl(buffer_), buffer_view_, kplat::process_reference_current());
            buffer_view_ = nullptr;
        }
        if (buffer_ != nullptr) {
            stream_->FreeBufferWithNotification(buffer_);
            buffer_ = nullptr;
        }
        stream_->Release();
        stream_ = nullptr;
    }
    position_register_ = nullptr;
    if (pin_ != nullptr) {
        io.close_handle(process_, pin_);
        pin_ = nullptr;
    }
    if (filter_ != nullptr) {
        io.close_handle(process_, filter_);
        filter_ = nullptr;
    }
    for (kplat::Event** event : {&notification_, &stop_event_}) {
        if (*event != nullptr) {
            (*event)->dereference();
            *event = nullptr;
        }
    }
}

std::vector<std::uint8_t> SimAudioEngine::captured(std::size_t application) const {
    std::lock_guard lock(mutex_);
    return application < sinks_.size() ? sinks_[application] : std::vector<std::uint8_t>{};
}

// Waits on the given clock until the sink holds at least `bytes`, and returns false on time-out.
// The recorder may be added while this waits. One started with keep = false has an empty sink, so
// only a count of zero succeeds.
bool SimAudioEngine::wait_captured(std::size_t application, std::size_t bytes, ostrelle::base::Clock& clock,
                                   ostrelle::base::Duration timeout) const {
    std::unique_lock lock(mutex_);
    return clock.wait_for(lock, captured_cv_, timeout,
                          [&] { return application < sinks_.size() && sinks_[application].size() >= bytes; });
}

}  // namespace lumaduct::sim
