// The stream threads of the simulated audio endpoints. Lock order: the machine's audio state
// (SimAudio::Impl::mutex) before a stream's own; a stream never takes the machine's lock while
// holding its own, and runs its callbacks holding neither.
#include <algorithm>
#include <cstring>

#include "platform/os.h"
#include "platform/sim/sim_audio_internal.h"
#include "platform/sim/sim_audio_source.h"

namespace ostrelle::platform::sim {

namespace {

constexpr std::uint32_t kUnspecifiedFailure = 0x80004005;  // E_FAIL
// A render device keeps what it was given for this long (older audio is dropped), so that a
// program running for hours does not fill the memory.
constexpr std::uint64_t kRenderedSeconds = 120;

}  // namespace

// Does not start the thread. Without a requested buffer size a period is a hundredth of a second,
// 480 frames at 48000 Hz, and at least one frame.
StreamCore::StreamCore(std::shared_ptr<SimAudio::Impl> audio, std::shared_ptr<DeviceRecord> device, StreamConfig config,
                       InputCallback input, OutputCallback output, StreamErrorCallback error)
    : audio_(std::move(audio)),
      device_(std::move(device)),
      config_(config),
      input_(device_->flow == AudioFlow::Capture),
      channels_(std::max<std::uint16_t>(config.channels, 1)),
      period_frames_(config.buffer_frames ? *config.buffer_frames
                                          : std::max<std::uint32_t>(config.sample_rate / 100, 1)),
      input_callback_(std::move(input)),
      output_callback_(std::move(output)),
      error_callback_(std::move(error)) {
    // Sized once for a whole period: 480 stereo frames of I16 need 960 floats and 1920 bytes. The
    // driver's microphone delivers its chunks as they come and uses neither buffer.
    if (device_->kind != DeviceKind::DriverMicrophone) {
        scratch_.resize(static_cast<std::size_t>(period_frames_) * channels_);
        buffer_.resize(scratch_.size() * sample_format_bytes(config_.format));
    }
}

// Joins the thread, so the last reference must not be dropped on the stream's own thread.
StreamCore::~StreamCore() {
    release();
}

// The thread uses a plain pointer to the stream, which holds because release joins it before the
// object goes away. drop_callbacks and await_pump need this thread running to be answered.
void StreamCore::start_thread() {
    thread_ = std::thread([this] {
        os::set_current_thread_name("sim-stream");
        run();
    });
}

// Playing an already playing stream succeeds and changes nothing; a failed one, or one about to
// report its failure, is refused.
SystemStatus StreamCore::play() {
    // Taken before mutex_, because take_fault belongs to the functions that run without the
    // machine's lock held, and that lock comes first in the order.
    if (auto code = audio_->take_fault(SimAudio::kPlay, device_.get())) return audio_error_result(*code);
    {
        std::lock_guard lock(mutex_);
        if (failed_ || pending_error_) return audio_error_result(audio_error::device_invalidated);
        if (playing_) return {};
    }
    if (device_->kind == DeviceKind::DriverMicrophone) {
        // A weak reference, so a recording does not keep its stream alive; periods arriving after
        // the stream has gone are discarded. mutex_ is not held around start_recording because
        // this callback takes it.
        std::weak_ptr<StreamCore> weak = weak_from_this();
        // The audio engine's thread hands over each period; the stream's thread delivers it.
        auto application = audio_->driver.start_recording([weak](std::span<const std::uint8_t> bytes) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->recorded_.emplace_back(bytes.begin(), bytes.end());
                self->cv_.notify_all();
            }
        });
        if (!application) return tl::unexpected(SystemError{kUnspecifiedFailure, application.error().message()});
        std::lock_guard lock(mutex_);
        application_ = *application;
    }
    std::lock_guard lock(mutex_);
    playing_ = true;
    // Deadlines count from here, so time spent paused is not caught up after resuming.
    started_at_ = audio_->clock.now();
    periods_run_ = 0;
    cv_.notify_all();
    return {};
}

// Does not wait for a callback already in progress. Recorded chunks not yet handed to the thread
// are discarded.
SystemStatus StreamCore::pause() {
    if (auto code = audio_->take_fault(SimAudio::kPause, device_.get())) return audio_error_result(*code);
    std::optional<std::size_t> application;
    {
        std::lock_guard lock(mutex_);
        if (failed_) return audio_error_result(audio_error::device_invalidated);
        playing_ = false;
        // Taking the number out under the lock means only one of pause and release stops the
        // recording.
        application = std::exchange(application_, std::nullopt);
        recorded_.clear();
        cv_.notify_all();
    }
    // Called after unlocking, since the recording callback needs mutex_ and would block if the
    // driver delivered meanwhile.
    if (application) audio_->driver.stop_recording(*application);
    return {};
}

// May be called again: the second time there is no thread to join and no recording to stop. Must
// not be called from one of the stream's callbacks, as the thread would join itself.
void StreamCore::release() {
    std::optional<std::size_t> application;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        playing_ = false;
        application = std::exchange(application_, std::nullopt);
        cv_.notify_all();
        // Frees callers blocked in await_pump or drop_callbacks, whose conditions include stop_.
        pump_cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (application) audio_->driver.stop_recording(*application);
}

void StreamCore::fail(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    // Only the first failure counts: pending_error_ covers the time until the thread picks it up,
    // failed_ the time after.
    if (failed_ || pending_error_ || stop_) return;
    pending_error_ = code;
    cv_.notify_all();
}

// Blocks until the stream's thread has acted, so calling it from a callback on that thread would
// never return.
void StreamCore::drop_callbacks() {
    std::unique_lock lock(mutex_);
    if (stop_ || callbacks_dropped_) return;
    drop_requested_ = true;
    cv_.notify_all();
    pump_cv_.wait(lock, [&] { return stop_ || callbacks_dropped_; });
}

void StreamCore::forget_recording() {
    std::lock_guard lock(mutex_);
    // Without the number, a later pause or release has nothing to stop at a driver that no longer
    // knows it.
    application_.reset();
}

// Separate from await_pump so that a caller can ask several streams before waiting for any of
// them.
void StreamCore::request_pump() {
    std::lock_guard lock(mutex_);
    ++pump_requested_;
    cv_.notify_all();
}

void StreamCore::await_pump() {
    std::unique_lock lock(mutex_);
    pump_cv_.wait(lock, [&] { return stop_ || pump_done_ >= pump_requested_; });
}

void StreamCore::wake() {
    // The manual flag changes outside mutex_. Taking the lock here keeps the notification from
    // falling between the thread's check of the flag and its wait, where it would be lost.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

bool StreamCore::playing() const {
    std::lock_guard lock(mutex_);
    return playing_ && !failed_;
}

// When the period with this index ends. Computed from the start each time rather than added up, so
// rounding does not accumulate.
base::TimePoint StreamCore::period_deadline(std::uint64_t index) const {
    const std::uint64_t frames = index * period_frames_;
    std::uint64_t rate = std::max<std::uint32_t>(config_.sample_rate, 1);
    // A device clock off its nominal rate runs every stream's periods off by the same ratio.
    if (device_->actual_rate != 0 && device_->config.sample_rate != 0) {
        // A 24000 Hz stream on a 48000 Hz device that really runs at 47952 Hz is paced at 23976
        // Hz.
        rate = std::max<std::uint64_t>(rate * device_->actual_rate / device_->config.sample_rate, 1);
    }
    // Whole seconds are split off so that only a remainder below the rate is multiplied by a
    // billion, which keeps the product within 64 bits. Period 3 of 441 frames at 44100 Hz is 1323
    // frames, or 30000000 ns.
    const std::uint64_t seconds = frames / rate;
    const std::uint64_t rest = frames % rate;
    return started_at_ + std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1'000'000'000ull / rate);
}

// Handles one thing per pass and returns to the top, because the steps that release the lock let
// the state change. Stopping comes first, then dropping callbacks, failure, pump requests and
// finally normal pacing.
void StreamCore::run() {
    {
        // The layer's own threads have COM, as the system's do.
        std::lock_guard lock(audio_->mutex);
        audio_->com_threads.insert(thread_token());
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) break;
        if (drop_requested_) {
            drop_requested_ = false;
            lock.unlock();
            // Once constructed, the callbacks are touched only on this thread, so no lock is
            // needed. Destroying them unlocked lets what they own call back into the stream.
            input_callback_ = nullptr;
            output_callback_ = nullptr;
            error_callback_ = nullptr;
            lock.lock();
            callbacks_dropped_ = true;
            pump_cv_.notify_all();
            continue;
        }
        if (pending_error_) {
            const std::uint32_t code = *pending_error_;
            pending_error_.reset();
            // Set before the callback runs, so a play from inside it is refused.
            failed_ = true;
            playing_ = false;
            lock.unlock();
            if (error_callback_) error_callback_(audio_failure(code));
            lock.lock();
            continue;
        }
        const bool manual = audio_->manual.load();
        if (pump_requested_ > pump_done_) {
            // Outside manual pacing the request is only acknowledged, so that its waiter is not
            // left blocked.
            if (manual) run_due(lock);
            pump_done_ = pump_requested_;
            pump_cv_.notify_all();
            continue;
        }
        if (manual || !playing_ || failed_) {
            cv_.wait(lock);
            continue;
        }
        // The driver's audio sets the pace here, not the clock: the thread sleeps until a chunk
        // arrives.
        if (device_->kind == DeviceKind::DriverMicrophone) {
            if (recorded_.empty()) {
                cv_.wait(lock);
            } else {
                deliver_recorded(lock);
            }
            continue;
        }
        // A period runs when it ends, so the first is due one full period after play.
        const base::TimePoint deadline = period_deadline(periods_run_ + 1);
        if (audio_->clock.now() >= deadline) {
            run_due(lock);
            continue;
        }
        audio_->clock.wait_until(lock, cv_, deadline, [&] {
            return stop_ || pending_error_ || !playing_ || pump_requested_ > pump_done_ || audio_->manual.load();
        });
    }
    lock.unlock();
    // The callbacks (and what they own) end on the stream's thread.
    input_callback_ = nullptr;
    output_callback_ = nullptr;
    error_callback_ = nullptr;
}

void StreamCore::run_due(std::unique_lock<std::mutex>& lock) {
    if (!playing_ || failed_) return;
    if (device_->kind == DeviceKind::DriverMicrophone) {
        deliver_recorded(lock);
        return;
    }
    // Read once, so periods falling due while callbacks run are left for the next call. With 10 ms
    // periods and 35 ms since play, the first three run.
    const base::TimePoint now = audio_->clock.now();
    // Checked again for each period because run_period releases the lock and a callback may pause
    // or stop the stream.
    while (playing_ && !failed_ && !stop_ && !pending_error_ && period_deadline(periods_run_ + 1) <= now) {
        run_period(lock);
        ++periods_run_;
    }
}

// Both settings belong to the device, so its streams share one drop count. A stall does not use
// the count up: 2 drops left before it are still 2 after it.
bool StreamCore::take_delivery() {
    if (device_->stalled) return false;
    if (device_->drop_periods == 0) return true;
    --device_->drop_periods;
    return false;
}

// Entered and left with the stream's lock held, but releases it in between: the machine's lock may
// not be taken under it and the callbacks run without it.
void StreamCore::run_period(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    bool deliver = true;
    {
        std::lock_guard state(audio_->mutex);
        deliver = take_delivery();
        // The stream's version starts at the highest value and the device's at 0, so the first
        // period creates the player. A changed source plays from its beginning.
        if (input_ && device_->source_version != source_version_) {
            player_ = std::make_unique<SourcePlayer>(device_->source, config_.sample_rate, channels_);
            source_version_ = device_->source_version;
        }
    }
    const std::size_t samples = scratch_.size();
    if (input_) {
        // The device captures whether or not the period reaches the program.
        player_->fill(scratch_);
        if (deliver && input_callback_) {
            encode_samples(scratch_, config_.format, device_->valid_bits, buffer_.data());
            input_callback_(InputBlock{buffer_.data(), samples, config_.format, config_.channels});
        }
    } else if (deliver && output_callback_) {
        // Bytes the callback leaves unwritten are then zero instead of the previous period's
        // audio.
        std::fill(buffer_.begin(), buffer_.end(), std::byte{0});
        output_callback_(OutputBlock{buffer_.data(), samples, config_.format, config_.channels});
        std::lock_guard state(audio_->mutex);
        std::vector<std::byte>& rendered = device_->rendered;
        const std::size_t limit =
            kRenderedSeconds * config_.sample_rate * channels_ * sample_format_bytes(config_.format);
        // Trimming waits until twice the limit would be passed, then cuts back to one, so the
        // costly move of the whole buffer is rare. For 48000 Hz stereo I16 the limit is 23040000
        // bytes.
        if (rendered.size() + buffer_.size() > 2 * limit) {
            rendered.erase(rendered.begin(), rendered.end() - static_cast<std::ptrdiff_t>(limit));
        }
        rendered.insert(rendered.end(), buffer_.begin(), buffer_.end());
    }
    if (!input_ && deliver && output_callback_ && !device_->taps.empty()) {
        const std::vector<float> played = decode_samples(buffer_, config_.format);
        for (const auto& tap : device_->taps) tap->play(played);
    }
    lock.lock();
}

void StreamCore::deliver_recorded(std::unique_lock<std::mutex>& lock) {
    // Leaves recorded_ empty for new chunks while the callbacks work through the old ones
    // unlocked.
    std::swap(recorded_, delivering_);
    lock.unlock();
    const std::size_t width = sample_format_bytes(config_.format);
    for (const std::vector<std::uint8_t>& chunk : delivering_) {
        bool deliver = true;
        {
            // Asked for each chunk, so one chunk uses up one dropped period.
            std::lock_guard state(audio_->mutex);
            deliver = take_delivery();
        }
        if (deliver && input_callback_) {
            // The block points into the chunk and counts samples, not frames: 1920 bytes of I16
            // are 960. The chunks are therefore cleared only after the loop.
            input_callback_(InputBlock{reinterpret_cast<const std::byte*>(chunk.data()), chunk.size() / width,
                                       config_.format, config_.channels});
        }
    }
    delivering_.clear();
    lock.lock();
}

}  // namespace ostrelle::platform::sim
