/*
 * Feeds a virtual microphone driver with processed audio from a physical one, which is kept open
 * only while the driver is being read or a demand token is held. start_up() must return true
 * before pass() is called; a pass then handles input state, connection, commands and a pending
 * capture start, waits, and ends by weighing demand and writing frames. The steps share loop_,
 * whose prev_ fields turn levels into edges and whose generation number ties audio and input
 * reports to one capture.
 */
#include "audio/engine.h"

#include <algorithm>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "audio/thread_priority.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::audio {

namespace {

using namespace std::chrono_literals;
using Code = AudioEngineStatus::Code;
using Outcome = virtual_mic::ConnectOutcome::Kind;

constexpr auto kFrame = std::chrono::milliseconds(10);
constexpr auto kRetryDelay = std::chrono::seconds(5);
// One nanosecond over 200 ms, so that the strict comparison in write_step() still counts exactly
// 200 ms as within the limit.
constexpr auto kBridgeLimit = std::chrono::nanoseconds(200'000'001);
constexpr std::uint32_t kFrameSamples32 = 480;
// The least fill the writes hold the processed ring at: the DSP worker's lead-in frame, which
// leaves a microphone slower than the driver room to be stretched before the ring runs dry.
constexpr std::size_t kFillCushion = 960;

// Doubles the wait with each failure up to a ceiling: 0 gives 1 s, then 2, 4 and 8, and from 4 on
// 16 is cut to 15. Capping the exponent first keeps the shift defined for large counts.
std::chrono::seconds backoff(std::uint32_t failures) {
    return std::chrono::seconds(std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 4), 15));
}

// A time that is not set counts as not reached, so clearing write_deadline holds back a write that
// waits for it.
bool reached(const std::optional<base::TimePoint>& at, base::TimePoint now) { return at && now >= *at; }

}  // namespace

AudioEngine::AudioEngine(AudioEngineContext context, EngineDeps deps)
    : context_(std::move(context)), deps_(std::move(deps)), clock_(deps_.platform.clock) {
    if (!deps_.spawn_physical_input) {
        deps_.spawn_physical_input = [&platform = deps_.platform](wake::SharedEvent pipeline) {
            return spawn_physical_input(platform, std::move(pipeline));
        };
    }
}

AudioEngine::~AudioEngine() { finish(); }

// Skips a status equal to the last one written, so the bell is not rung for nothing. The process
// count is compared only for LegacyConflict: going from 1 to 2 processes is news there, under
// another code it is not.
void AudioEngine::set_engine_status(AudioEngineStatus status) {
    const AudioEngineStatus& written = context_.status_written;
    if (status.code == written.code && (status.code != Code::LegacyConflict || status.process_count == written.process_count)) {
        return;
    }
    context_.status->put(status);
    context_.status_written = status;
    tell_shown_state_changed();
}

void AudioEngine::publish_code(Code code) {
    if (context_.status_written.code == code) return;
    context_.status->put_code(code);
    context_.status_written.code = code;
    tell_shown_state_changed();
}

void AudioEngine::show_in_use(bool in_use) {
    if (context_.mic_in_use->exchange(in_use) != in_use) tell_shown_state_changed();
}

void AudioEngine::tell_shown_state_changed() {
    if (context_.shown_state_changed) context_.shown_state_changed->ring();
}

void AudioEngine::reset_audio_metrics() {
    context_.output_level->store(0.0f, std::memory_order_relaxed);
    // If another thread holds the metrics, the reset is skipped rather than letting the engine
    // thread wait behind it; the output level above is cleared either way.
    std::unique_lock<std::mutex> lock(context_.metrics->mutex, std::try_to_lock);
    if (lock.owns_lock()) context_.metrics->metrics = visualization::AudioMetrics{};
}

// Sleeps between start-up attempts while still taking commands. There is no DSP worker yet, so
// settings are only stored in context_, from which start_up() later configures it. False means the
// engine is to end, true that the caller may try again.
bool AudioEngine::wait_engine_backoff(std::chrono::seconds seconds) {
    const base::TimePoint deadline = clock_.now() + seconds;
    for (;;) {
        auto command = context_.commands.recv_until(clock_, deadline);
        if (!command) {
            if (command.error() == base::RecvError::Disconnected) return false;
            return true;  // time-out: the caller retries
        }
        bool end_early = false;
        bool stop = false;
        std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, EngineCommand::SetMuted>) {
                    context_.muted = c.muted;
                } else if constexpr (std::is_same_v<T, EngineCommand::SetNcEnabled>) {
                    context_.nc_enabled = c.enabled;
                } else if constexpr (std::is_same_v<T, EngineCommand::SetVadEnabled>) {
                    context_.vad_enabled = c.enabled;
                } else if constexpr (std::is_same_v<T, EngineCommand::SetVadGate>) {
                    context_.vad_gate = c.settings;
                } else if constexpr (std::is_same_v<T, EngineCommand::SetDevice>) {
                    context_.device_id = c.id;
                    reset_audio_metrics();
                    end_early = true;
                } else if constexpr (std::is_same_v<T, EngineCommand::Shutdown>) {
                    stop = true;
                } else {
                    end_early = true;  // DeviceListChanged, Retry
                }
            },
            command->value);
        if (stop) return false;
        if (end_early) {
            publish_code(Code::Starting);
            return true;
        }
    }
}

// False means a shutdown came during a retry wait. Failing to create the events or the timer is
// retried without limit, while a DSP worker or physical input that cannot be started ends the
// engine with an error.
base::Result<bool> AudioEngine::start_up() {
    LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine starting (device={}, muted={})", context_.device_id, context_.muted));
    session_ = context_.session_factory->create_virtual_mic_session();
    mmcss_ = set_mmcss_pro_audio(deps_.platform.mmcss);
    publish_code(Code::Starting);

    // The count stops at its maximum instead of wrapping, which would bring the wait back from 15
    // s to 1 s.
    for (std::uint32_t attempts = 0;; attempts = attempts == UINT32_MAX ? attempts : attempts + 1) {
        std::string failure;
        std::string message;
        auto frame_ready = wake::create_frame_ready_event(deps_.platform.sync);
        if (!frame_ready) {
            failure = frame_ready.error().message();
            message = "AudioEngine: failed to create frame-ready signal; waiting to retry";
        } else if (auto pipeline = wake::create_pipeline_event(deps_.platform.sync); !pipeline) {
            failure = pipeline.error().message();
            message = "AudioEngine: failed to create pipeline signal; waiting to retry";
        } else if (auto timer = wake::create_pacing_timer(deps_.platform.sync); !timer) {
            failure = timer.error().message();
            message = "AudioEngine: failed to create pacing timer; waiting to retry";
        } else if (auto armed = wake::arm_pacing_timer(*timer); !armed) {
            failure = armed.error().message();
            message = "AudioEngine: failed to arm pacing timer; waiting to retry";
        } else {
            frame_ready_ = std::move(*frame_ready);
            pipeline_ = std::move(*pipeline);
            timer_ = std::move(*timer);
            timer_armed_ = true;
            break;
        }
        LOG_ERROR(kEngineLogTarget, message, logging::field("error", failure));
        publish_code(Code::Unavailable);
        if (!wait_engine_backoff(backoff(attempts))) return false;
    }

    // At rest the engine sleeps until something can change: a command and a demand token wake it
    // through the "pipeline" event (it does not matter to a pass which handle ended the wait).
    context_.commands.on_arrival([event = pipeline_] { (void)event->set(); });
    context_.capture_demand->on_change([event = pipeline_] { (void)event->set(); });

    // Zero stands for no session; capture_start() skips it when numbering generations.
    processed_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    DspWorkerConfig config{context_.model_dir,       context_.model_loader,  context_.output_level,
                           context_.metrics,         context_.visualization_consumers,
                           processed_generation_,    frame_ready_,           context_.vad_gate,
                           context_.muted,           context_.nc_enabled,    context_.vad_enabled};
    auto dsp = spawn_dsp_worker(std::move(config), deps_.platform);
    if (!dsp) return base::fail(dsp.error());
    dsp_.emplace(std::move(*dsp));

    auto physical = deps_.spawn_physical_input(pipeline_);
    if (!physical) {
        dsp_.reset();
        return base::fail(physical.error());
    }
    physical_.emplace(std::move(*physical));
    if (context_.microphone_access->load() == kMicrophoneAccessGranted) {
        physical_->set_selection(devices::selection_from_id(context_.device_id));
    }
    LOG_INFO(kEngineLogTarget, "AudioEngine: DSP worker and input resolver warming while microphone remains idle");
    LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine: pacing timer armed ({}ms periodic, high_resolution={})", 10,
                                           timer_->high_resolution));

    const base::TimePoint now = clock_.now();
    loop_.next_connect = now;
    processed_ = base::make_sample_ring().consumer;
    scratch_.fill(0);
    auto running = session_->capture_running();
    if (!running) return base::fail(running.error().message());
    const auto [probe0, probe1] = capture_demand_flags(*context_.capture_demand);
    const bool probe = probe0 || probe1;
    show_in_use(*running);
    // The present state becomes the previous one, so the first pass sees no edge and would not
    // start a capture by itself; start_pending and reset_needed carry what an edge would have set.
    loop_.prev_running = *running;
    loop_.prev_probe = probe;
    loop_.start_pending = *running || probe;
    loop_.reset_needed = *running;
    loop_.write_deadline = *running ? std::optional(now + kFrame) : std::nullopt;
    pace(*running);
    LOG_INFO(kEngineLogTarget, "AudioEngine: entering main loop");
    return true;
}

void AudioEngine::discard_processed() {
    if (processed_) processed_.discard();
}

// Applies a report from the physical input. Reports for another generation, or arriving after
// capture was given up, are dropped: a late failure of generation 3 must not tear down generation
// 4.
void AudioEngine::take_physical_state() {
    auto taken = physical_->take_state();
    if (!taken) return;
    auto& [state, generation] = *taken;
    if (!loop_.capture_requested || generation != loop_.current_generation) return;
    const base::TimePoint now = clock_.now();
    if (std::holds_alternative<PhysicalInputState::Started>(state.value)) {
        context_.capture_active->store(true);
        loop_.capture_started = true;
        loop_.start_in_flight = false;
        loop_.retry_not_before.reset();
        return;
    }
    // Past this point capture is over. A changed default device is no failure, so with demand
    // still there a new start may follow in this same pass; other states hold it back for 5 s.
    const bool default_changed = std::holds_alternative<PhysicalInputState::DefaultInputChanged>(state.value);
    physical_->stop_physical_capture(generation);
    dsp_->end_dsp_session();
    // After a failure a reader still needs silence, so the next write is due in 10 ms. After a
    // default change the deadline stays unset, which holds writes back until a new start sets it.
    loop_.write_deadline = !default_changed && loop_.prev_running ? std::optional(now + kFrame) : std::nullopt;
    loop_.write_failures = 0;
    discard_processed();
    reset_audio_metrics();
    context_.capture_active->store(false);
    loop_.start_pending = loop_.prev_running || loop_.prev_probe;
    loop_.retry_not_before = default_changed ? std::nullopt : std::optional(now + kRetryDelay);
    loop_.write_pause_until.reset();
    loop_.writing = false;
    loop_.capture_started = false;
    loop_.start_in_flight = false;
    loop_.capture_requested = false;
}

// Works only once next_connect has come: at most once a second while connected, otherwise after 1
// to 15 s of backoff. A failed connection is not an error to the caller, but an unreadable running
// state after a fresh connection is.
base::Status AudioEngine::connection_step() {
    const base::TimePoint now = clock_.now();
    if (now < loop_.next_connect) return {};
    auto outcome = session_->connect();
    auto failed = [&](const virtual_mic::VirtualMicError& error, bool log) {
        const AudioEngineStatus status = engine_status_for_connect_error(error, deps_.find_product_processes);
        // The delay is taken before the count goes up, so the first failure waits 1 s and the
        // second 2 s.
        const std::chrono::seconds delay = backoff(loop_.connect_failures);
        if (loop_.connect_failures != UINT32_MAX) ++loop_.connect_failures;
        loop_.next_connect = now + delay;
        loop_.connected = false;
        const AudioEngineStatus& written = context_.status_written;
        const bool changed = status.code != written.code ||
                             (status.code == Code::LegacyConflict && status.process_count != written.process_count);
        if (changed) set_engine_status(status);
        if (!log) return;
        const auto retry_in_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(delay).count());
        if (changed) {
            LOG_WARN(kEngineLogTarget, "AudioEngine: virtual microphone unavailable; waiting to retry",
                     logging::field("error", error.message()), logging::field("retry_in_ms", retry_in_ms));
        } else {
            LOG_DEBUG(kEngineLogTarget, "AudioEngine: virtual microphone still unavailable",
                      logging::field("error", error.message()), logging::field("retry_in_ms", retry_in_ms));
        }
    };
    const auto found = [this](bool present) {
        if (context_.driver_present && context_.driver_present->exchange(present, std::memory_order_acq_rel) != present) {
            tell_shown_state_changed();
        }
    };
    if (!outcome) {
        // Not installed proves the driver absent and busy proves it present; other errors say
        // nothing about it and leave the flag alone.
        if (outcome.error().kind == virtual_mic::VirtualMicError::Kind::NotInstalled) found(false);
        if (outcome.error().kind == virtual_mic::VirtualMicError::Kind::Busy) found(true);
        failed(outcome.error(), true);
        return {};
    }
    switch (outcome->kind) {
        case Outcome::ReconnectFailed:
            failed(*outcome->error, false);
            return {};
        case Outcome::Reconnecting:
            return {};
        case Outcome::AlreadyConnected:
        case Outcome::Connected:
            break;
    }
    found(true);
    loop_.next_connect = now + 1s;
    loop_.connect_failures = 0;
    loop_.connected = true;
    publish_code(Code::Ready);
    // A routine poll ends here and must not disturb the running stream. After a fresh connection
    // the write position and the queued audio belong to the old one and are dropped.
    if (outcome->kind != Outcome::Connected) return {};
    if (auto reset = session_->reset_write_position(); !reset) {
        LOG_WARN(kEngineLogTarget, "Virtual microphone reset after reconnect failed",
                 logging::field("error", reset.error().message()));
    }
    discard_processed();
    loop_.write_deadline = now + kFrame;
    auto running = session_->capture_running();
    if (!running) return base::fail(running.error().message());
    // Set to the opposite of the truth so that pass() sees a difference and calls
    // evaluate_demand(). If the driver is being read, that counts as a new reader; if not, a
    // capture without a demand token is stopped. skip_wait makes this happen without sleeping
    // first.
    loop_.prev_running = !*running;
    loop_.skip_wait = true;
    loop_.underrun_wait_since.reset();
    loop_.writing = false;
    loop_.write_pause_until.reset();
    return {};
}

// Connection commands only move next_connect: this pass has already had its connection_step(), so
// the attempt is made by the next one. At rest that follows at once, since wait_timeout_ms() then
// returns 0. Shutdown does nothing here because pass() picks it out before.
void AudioEngine::apply_command(EngineCommand command) {
    const base::TimePoint now = clock_.now();
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, EngineCommand::SetDevice>) {
                LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine: switching device to '{}'", c.id));
                // The old capture is stopped before the new selection is made. With the flags
                // cleared and start_pending following demand, capture_start() can open the new
                // device later in this same pass; clearing retry_not_before keeps it from
                // inheriting the old device's 5 s hold.
                if (loop_.capture_requested) {
                    physical_->stop_physical_capture(loop_.current_generation);
                    dsp_->end_dsp_session();
                }
                loop_.write_deadline = loop_.prev_running ? std::optional(now + kFrame) : std::nullopt;
                loop_.write_failures = 0;
                discard_processed();
                reset_audio_metrics();
                context_.capture_active->store(false);
                context_.device_id = c.id;
                if (context_.microphone_access->load() == kMicrophoneAccessGranted) {
                    physical_->set_selection(devices::selection_from_id(context_.device_id));
                }
                loop_.write_pause_until.reset();
                loop_.writing = false;
                loop_.retry_not_before.reset();
                loop_.start_pending = loop_.prev_running || loop_.prev_probe;
                loop_.capture_started = false;
                loop_.start_in_flight = false;
                loop_.capture_requested = false;
            } else if constexpr (std::is_same_v<T, EngineCommand::SetMuted>) {
                LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine: set muted = {}", c.muted));
                context_.muted = c.muted;
                dsp_->send(DspCommand{DspCommand::SetMuted{c.muted}});
            } else if constexpr (std::is_same_v<T, EngineCommand::SetNcEnabled>) {
                LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine: set NC enabled = {}", c.enabled));
                context_.nc_enabled = c.enabled;
                dsp_->send(DspCommand{DspCommand::SetNcEnabled{c.enabled}});
            } else if constexpr (std::is_same_v<T, EngineCommand::SetVadEnabled>) {
                LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine: set VAD enabled = {}", c.enabled));
                context_.vad_enabled = c.enabled;
                dsp_->send(DspCommand{DspCommand::SetVadEnabled{c.enabled}});
            } else if constexpr (std::is_same_v<T, EngineCommand::SetVadGate>) {
                LOG_INFO(kEngineLogTarget, fmt::format("AudioEngine: set VAD gate = {}", noise::debug_form(c.settings)));
                context_.vad_gate = c.settings;
                dsp_->send(DspCommand{DspCommand::SetVadGate{c.settings}});
            } else if constexpr (std::is_same_v<T, EngineCommand::DeviceListChanged>) {
                LOG_DEBUG(kEngineLogTarget, "AudioEngine: device list update notification received");
                // Connected too: the poll finds out at once whether the driver is still there.
                if (!loop_.connected) publish_code(Code::Starting);
                loop_.next_connect = now;
                physical_->request_refresh();
            } else if constexpr (std::is_same_v<T, EngineCommand::Retry>) {
                if (loop_.connected) {
                    LOG_DEBUG(kEngineLogTarget, "AudioEngine: virtual microphone session is already connected");
                } else {
                    LOG_INFO(kEngineLogTarget, "AudioEngine: retrying virtual microphone connection");
                    loop_.next_connect = now;
                    publish_code(Code::Starting);
                }
            }
        },
        command.value);
}

// Undoes a start that the DSP worker or the physical input refused. capture_start() has already
// cleared start_pending, so it is set again here from demand, and retry_not_before spaces the next
// try by 5 s. A reader gets silence meanwhile.
void AudioEngine::capture_failure(const base::Error& error) {
    const base::TimePoint now = clock_.now();
    LOG_ERROR(kEngineLogTarget, fmt::format("AudioEngine: failed to request physical input: {}", error.message()));
    loop_.retry_not_before = now + kRetryDelay;
    loop_.write_deadline = loop_.prev_running ? std::optional(now + kFrame) : std::nullopt;
    reset_audio_metrics();
    context_.capture_active->store(false);
    loop_.start_in_flight = false;
    loop_.capture_requested = false;
    loop_.reset_needed = false;
    loop_.capture_started = false;
    loop_.start_pending = loop_.prev_running || loop_.prev_probe;
}

// Starts one capture: a DSP session and a physical input joined by a fresh capture ring, with a
// second ring leading back to write_step(). The first two returns leave start_pending set, so a
// later pass tries again; the returns for absent demand or no chosen device do not.
void AudioEngine::capture_start() {
    const base::TimePoint now = clock_.now();
    if (loop_.retry_not_before && now < *loop_.retry_not_before) return;
    if (!dsp_->ready()) return;
    if (loop_.reset_needed) {
        if (auto reset = session_->reset_write_position(); !reset) {
            LOG_WARN(kEngineLogTarget, "Virtual microphone reset failed", logging::field("error", reset.error().message()));
        }
    }
    loop_.start_pending = false;
    if ((!loop_.prev_running && !loop_.prev_probe) || loop_.capture_started || loop_.start_in_flight) {
        loop_.reset_needed = false;
        return;
    }
    // With no input chosen the start is dropped, not postponed: the next device change or demand
    // edge asks again, and a reader gets silence until then.
    if (context_.device_id.empty() || context_.device_id == devices::kNoInputId) {
        loop_.reset_needed = false;
        loop_.capture_started = false;
        loop_.start_in_flight = false;
        return;
    }
    LOG_INFO(kEngineLogTarget, "AudioEngine: capture demand active - requesting physical input");
    ++loop_.generation_counter;
    if (loop_.generation_counter == 0) loop_.generation_counter = 1;
    const std::uint64_t generation = loop_.generation_counter;
    // Must come before the session starts: write_step() treats the ring as current only when this
    // cell equals current_generation, so the old number may not linger.
    processed_generation_->store(0, std::memory_order_release);
    auto capture_ring = base::make_sample_ring();
    auto processed_ring = base::make_sample_ring();
    // The DSP session is given the consuming end before the input is given the producing end, so
    // the ring has its reader first. If the input then refuses, the session is ended again.
    if (auto started = dsp_->start_dsp_session(generation, std::move(capture_ring.consumer),
                                               std::move(processed_ring.producer));
        !started) {
        return capture_failure(started.error());
    }
    if (!physical_->request_capture(StartPayload{dsp_->capture_wake(), std::move(capture_ring.producer),
                                                 devices::selection_from_id(context_.device_id), generation})) {
        dsp_->end_dsp_session();
        return capture_failure(base::Error("physical-input supervisor stopped"));
    }
    // The old ring is replaced only now that both sides have accepted; the failure returns above
    // leave it in place.
    processed_ = std::move(processed_ring.consumer);
    loop_.write_failures = 0;
    loop_.write_deadline = now + kFrame;
    loop_.capture_requested = true;
    loop_.start_in_flight = true;
    loop_.retry_not_before.reset();
    loop_.current_generation = generation;
    loop_.writing = false;
    loop_.reset_needed = false;
    loop_.capture_started = false;
}

// Turns the driver's reader state (running) and the demand tokens (probe) into starts and stops.
// The prev_ fields still describe the pass before. A start is only marked as pending here;
// capture_start() makes it in the next pass.
void AudioEngine::evaluate_demand(bool running, bool probe, bool) {
    const base::TimePoint now = clock_.now();
    if (running) {
        bool start_condition;
        if (!loop_.prev_running) {
            loop_.write_deadline = now + kFrame;
            loop_.write_pause_until.reset();
            // A token may already have capture running when a reader arrives. Audio queued before
            // that is stale and would be heard as delay, so it is dropped; without a capture the
            // reset is left to capture_start().
            if (loop_.capture_started || loop_.start_in_flight) {
                if (auto reset = session_->reset_write_position(); !reset) {
                    LOG_WARN(kEngineLogTarget, "Virtual microphone reset failed",
                             logging::field("error", reset.error().message()));
                }
                discard_processed();
            } else {
                loop_.reset_needed = true;
            }
            loop_.writing = false;
            start_condition = !loop_.capture_started && !loop_.start_in_flight;
        } else {
            // With the reader unchanged, a token that newly appears gets one fresh attempt,
            // cutting short the hold after a failure.
            start_condition = !loop_.capture_started && !loop_.start_in_flight && probe && !loop_.prev_probe;
        }
        show_in_use(true);
        if (start_condition) {
            loop_.start_pending = true;
            loop_.retry_not_before.reset();
        }
        return;
    }
    // With a token but no reader, capture runs without being shown as in use. pass() calls
    // write_step() only while the driver is being read, so nothing is written.
    if (probe) {
        show_in_use(false);
        if (!loop_.capture_started && !loop_.start_in_flight && !loop_.prev_probe) {
            loop_.start_pending = true;
            loop_.retry_not_before.reset();
        }
        return;
    }
    show_in_use(false);
    if (loop_.capture_requested) {
        LOG_INFO(kEngineLogTarget, "AudioEngine: capture demand idle - stopping capture");
        physical_->stop_physical_capture(loop_.current_generation);
        dsp_->end_dsp_session();
        discard_processed();
        reset_audio_metrics();
        loop_.write_pause_until.reset();
        loop_.capture_started = false;
        loop_.writing = false;
        loop_.write_deadline.reset();
        loop_.start_in_flight = false;
    }
    context_.capture_active->store(false);
    loop_.retry_not_before.reset();
    loop_.capture_requested = false;
    loop_.prev_running = false;
    loop_.reset_needed = false;
    loop_.start_pending = false;
    loop_.underrun_wait_since.reset();
}

// Counts failures in a row. The tenth asks the session for a reset, pauses writing for 1 s and
// puts the count back to 0, which write_step() reads as the sign that the run is complete.
// write_failing then keeps the log quiet until a write succeeds.
void AudioEngine::on_write_failure(const virtual_mic::VirtualMicError& error) {
    ++loop_.write_failures;
    if (loop_.write_failures <= 3 && !loop_.write_failing) {
        LOG_WARN(kEngineLogTarget,
                 fmt::format("AudioEngine: driver write failed ({}x): {}", loop_.write_failures, error.message()));
    }
    if (loop_.write_failures < 10) return;
    session_->request_reset();
    if (!loop_.write_failing) {
        LOG_WARN(kEngineLogTarget,
                 "AudioEngine: virtual microphone write failed repeatedly; retrying transport every second");
    }
    loop_.write_pause_until = clock_.now() + 1s;
    loop_.write_failures = 0;
    loop_.write_failing = true;
    loop_.underrun_wait_since.reset();
    loop_.writing = false;
}

// Writes up to two frames when the driver's level or the deadline asks for them. If the ring is
// short, the step waits briefly for more audio or writes silence. Its returns leave prev_running
// true, since it runs only while the driver is being read.
void AudioEngine::write_step() {
    if (!loop_.writing) {
        loop_.underrun_wait_since.reset();
        loop_.fill_target.reset();
        loop_.fill_count = 0;
    }
    base::TimePoint now = clock_.now();
    if (loop_.write_pause_until && now < *loop_.write_pause_until) {
        loop_.prev_running = true;
        return;
    }
    const virtual_mic::DriverStats stats = session_->read_common_data();
    std::uint32_t free = stats.client_free_frames;
    // client_free_frames is used as a level that writes raise. Its target is the configured one,
    // but at most half the driver's buffer and at least 1; a buffer size of 0 gives 480. The
    // shortfall is rounded up to whole frames: target 960 and level 500 give (460 + 479) / 480 =
    // 1, level 100 gives 2.
    const std::uint32_t target =
        stats.buffer_frames == 0
            ? 480u
            : std::max(1u, std::min(context_.driver_buffer_target_frames, std::max(1u, stats.buffer_frames / 2)));
    const std::uint32_t deficit = free < target ? (target - free + 479) / 480 : 0;
    now = clock_.now();
    const bool current = loop_.capture_requested &&
                         processed_generation_->load(std::memory_order_acquire) == loop_.current_generation;
    if (!current) loop_.underrun_wait_since.reset();

    std::uint32_t n = 0;
    // A stream not yet writing waits for its deadline and then writes one or two frames. A running
    // one makes up a shortfall at once, two frames a pass at most, so a shortfall of 5 takes
    // several passes.
    if (!loop_.writing) {
        if (reached(loop_.write_deadline, now)) n = std::min(std::max(deficit, 1u), 2u);
    } else if (deficit > 0) {
        n = std::min(deficit, 2u);
    } else if (free == 0 || reached(loop_.write_deadline, now)) {
        n = 1;
    }
    if (n == 0) {
        loop_.prev_running = true;
        return;
    }

    bool wrote = false;
    bool tenth_failure = false;
    for (std::uint32_t frame = 0; frame < n; ++frame) {
        const std::size_t occupied = processed_ ? processed_.available() : 0;
        // Clock drift between the microphone and the driver: one sample dropped or repeated per
        // frame at most, while the fill is off its target; inaudible, where a whole frame is not.
        int correction = 0;
        // One reading per writing pass, taken before the first frame is removed. Once the window
        // is full, its lowest reading, but at least 960, becomes the target. Later a sample is
        // dropped only if even the lowest reading is above the target, and repeated only if even
        // the highest is below, so ordinary ripple causes no correction. With a target of 960,
        // readings of 1000 to 1500 drop one.
        if (frame == 0 && current) {
            auto& readings = loop_.fill_readings;
            readings[loop_.fill_count % readings.size()] = occupied;
            ++loop_.fill_count;
            if (loop_.fill_count >= readings.size()) {
                const auto [low, high] = std::minmax_element(readings.begin(), readings.end());
                if (!loop_.fill_target) {
                    loop_.fill_target = std::max(*low, kFillCushion);
                } else if (*low > *loop_.fill_target) {
                    correction = 1;
                } else if (*high < *loop_.fill_target) {
                    correction = -1;
                }
            }
        }
        const std::size_t needed = correction < 0 ? 479 : 480;
        const bool bridging = loop_.writing && current && occupied < needed &&
                              (!loop_.underrun_wait_since || now - *loop_.underrun_wait_since < kBridgeLimit);
        bool real = false;
        // The ring is short but the driver still has audio: stop without writing and give the DSP
        // worker time, up to 200 ms from the first shortage. With the driver's level at 0, or
        // after the limit, silence is written instead.
        if (bridging && free != 0) {
            if (!loop_.underrun_wait_since) loop_.underrun_wait_since = now;
            break;
        }
        if (!bridging && occupied >= needed) {
            if (correction < 0) {
                processed_.pop(std::span<std::int16_t>(scratch_.data(), 479));
                scratch_[479] = scratch_[478];
            } else {
                processed_.pop(scratch_);
                if (correction > 0 && occupied > 480) {
                    std::int16_t dropped = 0;
                    processed_.pop(std::span<std::int16_t>(&dropped, 1));
                }
            }
            loop_.drift_correction += correction;
            real = true;
        } else {
            scratch_.fill(0);
        }
        auto written = session_->write_samples(scratch_);
        if (!written) {
            on_write_failure(written.error());
            tenth_failure = loop_.write_failures == 0;  // the run of ten was just counted out
            break;
        }
        wrote = true;
        loop_.write_failures = 0;
        if (loop_.write_failing) {
            LOG_INFO(kEngineLogTarget, "AudioEngine: virtual microphone writes recovered");
            loop_.write_failing = false;
        }
        if (real) loop_.underrun_wait_since.reset();
        // One silent frame per pass during a shortage, so that audio arriving meanwhile is not
        // pushed back behind a second one.
        if (!real && loop_.underrun_wait_since) break;
        free = free > UINT32_MAX - kFrameSamples32 ? UINT32_MAX : free + kFrameSamples32;
    }
    // After a tenth failure on_write_failure() has set writing to false for the pause; setting it
    // again here would undo the fresh start afterwards.
    if (!tenth_failure) {
        // A catch-up pass ahead of the deadline leaves the cadence alone: moving it on would owe
        // one silent period for every early pass.
        if (!loop_.write_deadline || now - *loop_.write_deadline > 20ms) {
            // More than 20 ms late, the missed periods are dropped; up to that the deadline moves
            // in fixed 10 ms steps. Due at 100 and written at 112 gives 110, due at once, while
            // written at 125 gives 135.
            loop_.write_deadline = now + kFrame;
        } else if (now >= *loop_.write_deadline) {
            *loop_.write_deadline += kFrame;
        }
        loop_.writing = true;
    }
    loop_.prev_running = true;
    // After a write the next pass does not sleep, so a remaining shortfall is found at once. A
    // pass that writes nothing leaves the flag false, which ends the chain.
    if (wrote) loop_.skip_wait = true;
}

// False after a shutdown, an error when the driver's running state cannot be read. Commands come
// before capture_start() so that a new device is opened in the pass that selects it, and demand is
// read after the wait so that writing acts on what holds now.
base::Result<bool> AudioEngine::pass() {
    take_physical_state();
    if (auto connected = connection_step(); !connected) return base::fail(connected.error());

    bool shutdown = false;
    for (;;) {
        auto command = context_.commands.poll();
        if (!command) break;
        if (std::holds_alternative<EngineCommand::Shutdown>(command->value)) {
            shutdown = true;
            break;
        }
        apply_command(std::move(*command));
    }
    if (shutdown) {
        end_after_shutdown();
        return false;
    }
    if (loop_.start_pending) capture_start();

    platform::Waitable* handles[3] = {pipeline_.get(), frame_ready_.get(), timer_->timer.get()};
    const std::uint32_t woke = session_->wait_for_driver(std::span<platform::Waitable* const, 3>(handles),
                                                        loop_.skip_wait ? 0 : wait_timeout_ms());
    auto running = session_->capture_running();
    if (!running) return base::fail(running.error().message());
    pace(*running);
    const auto [probe0, probe1] = capture_demand_flags(*context_.capture_demand);
    const bool probe = probe0 || probe1;
    const bool driver_request = woke == virtual_mic::kDriverRequest;
    if (driver_request) {
        if (auto acknowledged = session_->acknowledge_driver_request(); !acknowledged) {
            LOG_ERROR(kEngineLogTarget, "AudioEngine: failed to acknowledge demand change",
                      logging::field("error", acknowledged.error().message()));
        }
    }
    if (driver_request || *running != loop_.prev_running || probe != loop_.prev_probe) {
        evaluate_demand(*running, probe, driver_request);
    }
    loop_.skip_wait = false;
    if (*running) {
        write_step();
    } else {
        loop_.prev_running = false;
        loop_.underrun_wait_since.reset();
    }
    loop_.prev_probe = probe;
    return true;
}

// Runs the timer only while the driver is being read, so that an idle engine is not woken every 10
// ms. If arming fails the flag stays false and the next pass tries again.
void AudioEngine::pace(bool running) {
    if (running == timer_armed_ || !timer_) return;
    if (running) {
        // Its first expiry falls on the first write's deadline, 10 ms from now.
        if (auto armed = wake::arm_pacing_timer(*timer_); !armed) {
            LOG_ERROR(kEngineLogTarget, "AudioEngine: failed to arm pacing timer",
                      logging::field("error", armed.error().message()));
            return;
        }
    } else {
        (void)timer_->timer->cancel();
    }
    timer_armed_ = running;
}

std::uint32_t AudioEngine::wait_timeout_ms() const {
    if (timer_armed_) return 200;
    // At rest only the clock's own deadlines need a wake: the next connection attempt or poll and
    // a capture request held back after a failure. Rounded up, so as not to wake just before one.
    base::TimePoint until = loop_.next_connect;
    if (loop_.start_pending && loop_.retry_not_before) until = std::min(until, *loop_.retry_not_before);
    const base::TimePoint now = clock_.now();
    if (until <= now) return 0;
    // 1.2 ms becomes 2. The cap stays one below the largest value, which Windows waits take to
    // mean no limit.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX - 1));
}

// Stops the input first, so that nothing new feeds the DSP worker while it ends. The remaining
// handles are released by finish() in the destructor.
void AudioEngine::end_after_shutdown() {
    LOG_INFO(kEngineLogTarget, "AudioEngine: shutdown requested");
    if (loop_.capture_requested) physical_->stop_physical_capture(loop_.current_generation);
    if (dsp_) {
        dsp_->shutdown_dsp_worker();
        dsp_.reset();
    }
    reset_audio_metrics();
    context_.capture_active->store(false);
    show_in_use(false);
    LOG_INFO(kEngineLogTarget, "AudioEngine: stopped");
}

// Releases what start_up() built, however far it got, and does nothing the second time. The input
// goes before the DSP worker it feeds, and both go before the events they were given.
void AudioEngine::finish() {
    if (finished_) return;
    finished_ = true;
    processed_ = {};
    physical_.reset();
    dsp_.reset();
    processed_generation_.reset();
    if (timer_ && timer_->timer) (void)timer_->timer->cancel();
    timer_.reset();
    // The senders and the demand outlive the engine; its event must not be set after this.
    if (context_.capture_demand) context_.capture_demand->on_change({});
    context_.commands.on_arrival({});
    frame_ready_.reset();
    pipeline_.reset();
    if (mmcss_) revert_mmcss(deps_.platform.mmcss, *mmcss_);
    mmcss_.reset();
    session_.reset();
}

// The engine is local, so its destructor runs finish() on each return, before the caller sees the
// result.
base::Status run_audio_engine(AudioEngineContext context, EngineDeps deps) {
    AudioEngine engine(std::move(context), std::move(deps));
    auto started = engine.start_up();
    if (!started) return base::fail(started.error());
    if (!*started) return {};
    for (;;) {
        auto passed = engine.pass();
        if (!passed) return base::fail(passed.error());
        if (!*passed) return {};
    }
}

// Turns errors and exceptions into a status and a log line, since an exception leaving a thread
// would end the process. A normal return leaves the status as the engine last wrote it.
void audio_engine_thread(AudioEngineContext context, EngineDeps deps) {
    context.status_written = AudioEngineStatus::of(Code::Starting);
    context.driver_buffer_target_frames = std::max<std::uint32_t>(context.driver_buffer_target_frames, 480);
    // Copied before context is moved away, since the failure path below still needs them.
    std::shared_ptr<EngineStatusCell> status = context.status;
    std::shared_ptr<platform::Doorbell> shown_state_changed = context.shown_state_changed;
    std::string failure;
    try {
        auto ran = run_audio_engine(std::move(context), std::move(deps));
        if (ran) return;
        failure = ran.error().chain();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown fault";
    }
    // A dead engine must not leave Ready (or any hopeful status) behind.
    status->put(AudioEngineStatus::of(Code::Unavailable));
    if (shown_state_changed) shown_state_changed->ring();
    LOG_ERROR("ostrelle", fmt::format("AudioEngine exited with error: {}", failure));
}

}  // namespace ostrelle::audio
