/*
 * Opens a microphone for one capture generation, keeps its stream running and tears it down,
 * reporting each stage as an event. capture_worker_thread derives the stream settings through
 * plan_capture, builds the callback state that owns the ring's producer, starts the stream and
 * then waits for a control message or a stream failure. Samples flow through the callback and not
 * through this thread. A shared atomic holds the newest requested generation, and a worker that
 * finds a different number there gives up its activation.
 */
#include "audio/capture.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "audio/capture_callback.h"
#include "audio/resampler.h"
#include "audio/stream.h"
#include "logging/log.h"

namespace ostrelle::audio {

namespace {

// How long one wait for a control message lasts, and so roughly the longest a stream failure goes
// unnoticed by the worker.
constexpr std::chrono::milliseconds kControlWait{50};

// Drops fractions and turns negative durations into 0, so 1.9 ms gives 1 and the unsigned cast
// cannot wrap.
std::uint64_t whole_ms(base::Duration d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

CapturePlan plan_capture(const platform::AudioConfig& config) {
    CapturePlan plan;
    plan.rate = config.sample_rate;
    plan.channels = std::max<std::uint16_t>(config.channels, 1);
    plan.format = config.format;
    // Asks for a tenth of a second, held to the device's range: 48000 Hz gives 4800 frames, or
    // 1024 if that is the maximum. The conditions ensure that the lower bound, at least 1, does
    // not exceed the upper one, which std::clamp requires. Otherwise the size stays unset and the
    // device's default applies.
    if (config.buffer_size && config.buffer_size->max_frames >= config.buffer_size->min_frames &&
        config.buffer_size->max_frames != 0 && config.sample_rate >= 10) {
        plan.buffer_frames = std::clamp(config.sample_rate / 10, std::max<std::uint32_t>(config.buffer_size->min_frames, 1),
                                        config.buffer_size->max_frames);
    }
    return plan;
}

void capture_worker_thread(platform::Platform& platform, CaptureWorkerInputs in) {
    base::Clock& clock = platform.clock;
    // A failed send is ignored, so teardown goes on even if the receiver is gone.
    auto send = [&](auto event) { (void)in.events.send(CaptureWorkerEvent{std::move(event)}); };
    auto superseded = [&] { return in.requested_generation->load(std::memory_order_acquire) != in.generation; };
    std::unique_ptr<platform::AudioStream> stream;
    // The exit for every failure before the worker is ready. It releases a stream that was already
    // built, then sends Failed followed by Retired with a teardown time of 0; no Quiesced is sent
    // on this path.
    auto fail = [&](std::string text) {
        if (stream) release_stream(std::move(stream));
        send(CaptureWorkerEvent::Failed{std::move(text), in.selection, in.worker_id, in.generation});
        send(CaptureWorkerEvent::Retired{in.worker_id, in.generation, 0});
    };

    // The generation is checked here, before the start and after it, because a newer request can
    // arrive during any of the calls between.
    if (superseded()) return fail("capture activation was superseded before stream construction");
    (void)platform.audio_devices.ensure_com_initialized();
    platform::AudioEndpoint& device = *in.resolved.device;
    LOG_INFO(kCaptureLogTarget, "Opening audio capture device", logging::field("device", device_name_or_unknown(device)));

    auto config = device.default_config();
    if (!config) return fail(config.error().hresult_text());
    const CapturePlan plan = plan_capture(*config);
    const std::string_view format = platform::sample_format_name(plan.format);
    LOG_INFO(kCaptureLogTarget, "Device native format", logging::field("rate", plan.rate),
             logging::field("channels", plan.channels), logging::field("format", format));
    LOG_INFO(kCaptureLogTarget, "Building capture stream", logging::field("actual_rate", plan.rate),
             logging::field("actual_channels", plan.channels), logging::field("format", format),
             logging::field("buffer_size",
                            plan.buffer_frames ? fmt::format("Fixed({})", *plan.buffer_frames) : std::string("Default")),
             logging::field("needs_downmix", plan.channels >= 2), logging::field("needs_resample", plan.rate != kPipelineRate));

    // Shared with the error callback, which only sets the flag and logs. The worker polls it and
    // does the reporting and teardown on its own thread.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    // The data callback ignores blocks in other formats, so without this check such a stream would
    // run and deliver nothing.
    if (plan.format != platform::SampleFormat::I16 && plan.format != platform::SampleFormat::U16 &&
        plan.format != platform::SampleFormat::F32) {
        return fail(fmt::format("unsupported microphone sample format: {}", format));
    }
    auto resampler = create_resampler(plan.rate);
    if (!resampler) return fail(resampler.error().message());
    auto state = std::make_shared<CaptureCallbackState>(in.generation, in.requested_generation, platform.mmcss,
                                                        plan.channels, plan.format, std::move(*resampler),
                                                        std::move(in.capture_ring), std::move(in.capture_wake));
    auto on_error = [failed](const platform::SystemError& error) {
        failed->store(true, std::memory_order_release);
        LOG_ERROR(kCaptureLogTarget, "Audio capture stream error", logging::field("error", error.hresult_text()));
    };
    // Nothing may leave the stream thread: a fault in the callback is reported as a stream error.
    auto on_data = [state, on_error](const platform::InputBlock& block) {
        try {
            state->on_block(block);
        } catch (...) {
            on_error(platform::SystemError{0x8000FFFFu, "The capture callback failed."});
        }
    };
    auto built = device.build_input_stream(
        platform::StreamConfig{plan.channels, plan.rate, plan.format, plan.buffer_frames}, on_data, on_error);
    state.reset();  // the stream holds it now; it goes with the stream
    if (!built) return fail(built.error().hresult_text());
    stream = std::move(*built);

    if (superseded()) return fail("capture activation was superseded before stream start");
    if (auto played = stream->play(); !played) return fail(played.error().hresult_text());
    if (superseded()) return fail("capture activation was superseded during stream start");
    LOG_INFO(kCaptureLogTarget, "Audio capture stream started");
    const std::string device_name = in.resolved.name;
    // The endpoint is let go once the stream runs. The device reference taken above is invalid
    // from here on.
    in.resolved.device.reset();
    send(CaptureWorkerEvent::Ready{device_name, in.worker_id, in.generation, whole_ms(clock.now() - in.request_time),
                                   in.resolved.cache_hit});

    for (;;) {
        auto message = in.control.recv_until(clock, clock.now() + kControlWait);
        // A message of any content means stop, and so does a control channel whose sender is gone.
        // Only a timeout goes on to look at the failure flag.
        if (message || message.error() == base::RecvError::Disconnected) break;
        if (failed->load(std::memory_order_acquire)) {
            // Leaves the loop for the normal teardown, so this Failed is still followed by
            // Quiesced and Retired.
            send(CaptureWorkerEvent::Failed{"audio capture backend reported a runtime failure", in.selection,
                                            in.worker_id, in.generation});
            break;
        }
    }

    if (auto paused = stream->pause(); !paused) {
        LOG_WARN(kCaptureLogTarget, "Failed to pause audio capture stream before teardown",
                 logging::field("error", paused.error().hresult_text()));
    }
    // Sent after the pause attempt, even a failed one, and before the release, so the supervisor
    // need not wait for the release to learn of it.
    send(CaptureWorkerEvent::Quiesced{in.generation});
    const base::TimePoint teardown_began = clock.now();
    release_stream(std::move(stream));
    LOG_INFO(kCaptureLogTarget, "Audio capture stream stopped",
             logging::field("teardown_ms", whole_ms(clock.now() - teardown_began)));
    send(CaptureWorkerEvent::Retired{in.worker_id, in.generation, whole_ms(clock.now() - teardown_began)});
}

}  // namespace ostrelle::audio
