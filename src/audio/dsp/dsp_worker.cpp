/*
 * Runs the audio thread's loop: whole frames are popped from the session's capture ring, faded for
 * mute, put through the noise processor, converted to 16-bit and pushed to the processed ring. The
 * thread body calls start once, then cycle until it returns false, then stop. Commands are handled
 * by the same loop between frames, so session, fade and processor need no lock. Levels, the
 * generation and readiness leave through atomics, and visualization frames through slots that are
 * skipped when full.
 */
#include "audio/dsp/dsp_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/resampler.h"
#include "audio/thread_priority.h"
#include "logging/log.h"

namespace ostrelle::audio {

namespace {

// A full fade lasts one frame's worth of samples.
constexpr std::uint32_t kFade = kFrameSamples;

// The clamp comes before the cast because converting an out-of-range float to an integer is
// undefined. The cast drops the fraction: -3 at gain 0.5 is -1.5 and becomes -1.
std::int16_t scale(std::int16_t s, float gain) {
    const float v = std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

}  // namespace

// Reversing a running fade mirrors the index so the gain does not jump. Muting and unmuting before
// any frame goes from FadingOut 0 to FadingIn kFade, both full gain, and the next frame passes
// unchanged. A request for the direction already taken changes nothing, so repeats do not restart
// the fade.
void MuteFade::request(bool muted) {
    switch (state) {
        case State::Unmuted:
            if (muted) *this = {State::FadingOut, 0};
            break;
        case State::FadingOut:
            if (!muted) *this = {State::FadingIn, kFade - index};
            break;
        case State::Muted:
            if (!muted) *this = {State::FadingIn, 0};
            break;
        case State::FadingIn:
            if (muted) *this = {State::FadingOut, kFade - index};
            break;
    }
}

// The index persists between calls, so a fade can span several short frames. Fading out starts at
// gain 1 and fading in at gain 0; the state settles once the index reaches kFrameSamples.
void MuteFade::apply(std::span<std::int16_t> frame) {
    constexpr auto kLength = static_cast<float>(kFrameSamples);
    switch (state) {
        case State::Unmuted:
            return;
        case State::Muted:
            std::fill(frame.begin(), frame.end(), std::int16_t{0});
            return;
        case State::FadingOut:
            for (std::int16_t& s : frame) {
                if (index < kFrameSamples) {
                    s = scale(s, static_cast<float>(kFrameSamples - index) / kLength);
                    ++index;
                } else {
                    // Samples after the end of the ramp are already muted, though the state
                    // changes only after the loop.
                    s = 0;
                }
            }
            if (index >= kFrameSamples) *this = {State::Muted, 0};
            return;
        case State::FadingIn:
            for (std::int16_t& s : frame) {
                if (index >= kFrameSamples) break;
                s = scale(s, static_cast<float>(index) / kLength);
                ++index;
            }
            if (index >= kFrameSamples) *this = {State::Unmuted, 0};
            return;
    }
}

// The processor is built from config_ and platform_, so both must stay declared before it in the
// class: members are initialised in declaration order, not in the order listed here.
DspWorker::DspWorker(DspWorkerConfig config, std::shared_ptr<platform::Doorbell> wake,
                     base::Receiver<DspCommand> commands, VisualizationSender raw, VisualizationSender model,
                     std::shared_ptr<std::atomic<bool>> ready, platform::Platform& platform)
    : config_(std::move(config)),
      wake_(std::move(wake)),
      commands_(std::move(commands)),
      raw_(std::move(raw)),
      model_(std::move(model)),
      ready_(std::move(ready)),
      platform_(platform),
      processor_(config_.model_dir,
                 config_.model_loader ? config_.model_loader : noise::embedded_model_loader(platform_)) {
    // Every command, and the end of the senders, rings the bell the idle wait sleeps on.
    commands_.on_arrival([wake = wake_] { wake->ring(); });
}

void DspWorker::start() {
    if (config_.nc_enabled) processor_.set_enabled(true);
    if (config_.vad_enabled) processor_.set_vad_enabled(true);
    processor_.set_vad_gate(config_.vad_gate);
    const base::TimePoint began = platform_.clock.now();
    processor_.load_model(std::nullopt);
    const auto warmup =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - began).count();
    LOG_INFO(kDspLogTarget, "Audio DSP worker loaded and ready", logging::field("warmup_ms", warmup));
    muted_ = config_.muted;
    // The fade starts in its settled state, so a worker that starts muted gives silence from its
    // first frame with no ramp.
    fade_ = MuteFade{muted_ ? MuteFade::State::Muted : MuteFade::State::Unmuted, 0};
    frame_counter_ = 0;
    LOG_INFO(kDspLogTarget, "Audio DSP worker started");
    mmcss_ = set_mmcss_pro_audio(platform_.mmcss);
    // Stored only after the model has loaded; the release pairs with the acquire load in the
    // handle's ready(). The event is set afterwards, so whoever it wakes can see the flag.
    ready_->store(true, std::memory_order_release);
    if (config_.frame_ready) (void)config_.frame_ready->set();
}

// Returns true only to end the worker. The last branch takes every type not named above it, so a
// new command without its own branch would stop the thread.
bool DspWorker::handle_command(DspCommand command) {
    return std::visit(
        [&](auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, DspCommand::StartSession>) {
                processor_.reset_stream_state();
                fade_ = MuteFade{muted_ ? MuteFade::State::Muted : MuteFade::State::Unmuted, 0};
                frame_counter_ = 0;
                // The old session's ring ends are released before the new ones are installed, and
                // the reply goes out only after that.
                session_.reset();
                session_ = Session{std::move(c.capture), std::move(c.processed), c.generation, true};
                (void)std::move(c.reply).send(Unit{});
            } else if constexpr (std::is_same_v<T, DspCommand::EndSession>) {
                session_.reset();
                processor_.reset_stream_state();
                frame_counter_ = 0;
                (void)std::move(c.reply).send(Unit{});
            } else if constexpr (std::is_same_v<T, DspCommand::SetMuted>) {
                // The flag is kept besides the fade because StartSession rebuilds the fade from
                // it.
                muted_ = c.muted;
                fade_.request(c.muted);
            } else if constexpr (std::is_same_v<T, DspCommand::SetNcEnabled>) {
                processor_.set_enabled(c.enabled);
            } else if constexpr (std::is_same_v<T, DspCommand::SetVadEnabled>) {
                processor_.set_vad_enabled(c.enabled);
            } else if constexpr (std::is_same_v<T, DspCommand::SetVadGate>) {
                processor_.set_vad_gate(c.settings);
            } else {
                return true;
            }
            return false;
        },
        command.value);
}

// Needs a session with at least one whole frame in its capture ring; cycle checks both before
// calling.
void DspWorker::process_frame() {
    const std::uint32_t consumers = config_.visualization_consumers
                                        ? config_.visualization_consumers->load(std::memory_order_relaxed)
                                        : 0;
    bool level = false;
    bool feed = false;
    if ((consumers & (kConsumerMainSpectrum | kConsumerGuideMonitor)) != 0) {
        level = true;
        // Two frames in five are fed to the visualization: counters 0 and 1, then 5 and 6, and so
        // on.
        feed = frame_counter_ % 5 < 2;
    } else {
        level = (consumers & kConsumerWidgetLevel) != 0;
    }
    Session& session = *session_;
    const std::uint64_t generation = session.generation;
    session.capture.pop(input_);
    fade_.apply(input_);

    // Read once so that each fed frame takes one path: the processor gets the model slot when
    // active, and the raw slot is used below when not.
    const bool active = processor_.is_active();
    processor_.process_frame(input_, processed_, false, false, active && feed ? &model_ : nullptr);
    for (std::size_t i = 0; i < kFrameSamples; ++i) output_[i] = float_to_i16_truncating(processed_[i]);

    // Checking for room first avoids copying a frame that would be dropped. The input copied here
    // has already been through the mute fade.
    if (!active && feed && raw_.has_room()) {
        auto& frame = std::get<RawVisualizationFrame>(raw_frame_);
        frame.input = input_;
        frame.output = output_;
        frame.active = false;
        (void)raw_.try_send(raw_frame_);
    }
    if (level) {
        int peak = 0;
        // Widening to int lets -32768 have a magnitude of 32768, which gives a level of exactly
        // 1.0; a peak of 16384 gives 0.5.
        for (std::int16_t s : output_) peak = std::max(peak, std::abs(static_cast<int>(s)));
        if (config_.output_level) {
            config_.output_level->store(static_cast<float>(peak) * (1.0f / 32768.0f), std::memory_order_relaxed);
        }
    }

    // With less than one frame free, the output is dropped rather than waited for, and priming
    // stays pending.
    if (session.processed.free_space() >= kFrameSamples) {
        if (session.priming) {
            // The first frame of a session is preceded by one frame of silence, giving the reader
            // a frame in reserve. With room for only one frame the silence is skipped, and priming
            // ends all the same.
            if (session.processed.free_space() >= 2 * kFrameSamples) {
                static constexpr std::array<std::int16_t, kFrameSamples> kSilence{};
                session.processed.push(kSilence);
            }
            session.priming = false;
        }
        if (session.processed.push(output_) > 0) {
            if (config_.processed_generation) {
                // The generation is published before the event is set, so a reader woken by it
                // does not find the previous session's number.
                config_.processed_generation->store(generation, std::memory_order_release);
            }
            if (config_.frame_ready) (void)config_.frame_ready->set();
        }
    }
    ++frame_counter_;
}

// Handles one command per call and returns, so queued commands go before audio. Once audio starts,
// all whole frames are drained before the next poll.
bool DspWorker::cycle() {
    auto command = commands_.poll();
    if (command) return !handle_command(std::move(*command));
    if (session_ && session_->capture.available() >= kFrameSamples) {
        while (session_ && session_->capture.available() >= kFrameSamples) process_frame();
        return true;
    }
    // Tested only after the frames, so audio already captured is still processed when the senders
    // are gone.
    if (command.error() == base::RecvError::Disconnected) return false;
    // A command is queued before its ring and samples are pushed before theirs, so whatever
    // arrives after the looks above rings the bell and ends this wait at once. Nothing else can
    // give the worker work: without a deadline, a worker at rest does not wake at all.
    wake_->wait();
    ++idle_wakes_;
    return true;
}

// Dropping the session releases its ring ends here instead of when the worker object is destroyed.
void DspWorker::stop() {
    processor_.unload_model();
    LOG_INFO(kDspLogTarget, "Audio DSP worker stopped");
    if (mmcss_) {
        revert_mmcss(platform_.mmcss, *mmcss_);
        mmcss_.reset();
    }
    session_.reset();
}

void dsp_worker(DspWorker& worker) {
    // Reverted on this thread whether the body returns or unwinds.
    struct Stop {
        DspWorker& worker;
        ~Stop() { worker.stop(); }
    };
    worker.start();
    // Created after start returns, so stop runs only for a worker that finished starting.
    Stop stop{worker};
    while (worker.cycle()) {
    }
}

}  // namespace ostrelle::audio
