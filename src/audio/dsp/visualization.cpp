/*
 * Runs a thread that empties the two frame channels at a steady tick and zeroes the shared metrics
 * on request. The handle owns the control channel and the thread: reset() sends a message with a
 * reply channel and waits for the answer, while shutdown(), which the destructor also calls, sends
 * a stop and joins. The worker also returns when the control senders are gone.
 */
#include "audio/dsp/visualization.h"

#include <chrono>

namespace ostrelle::audio {

namespace {

constexpr std::chrono::milliseconds kTick{50};

void visualization_worker(base::Receiver<VisualizationControl> control, VisualizationReceiver raw,
                          VisualizationReceiver model, const std::shared_ptr<MetricsCell>& metrics, base::Clock& clock) {
    base::TimePoint deadline = clock.now() + kTick;
    // Frames are thrown away unread; emptying the channels makes room for their senders.
    auto drain = [&] {
        while (raw.try_recv()) {
        }
        while (model.try_recv()) {
        }
    };
    for (;;) {
        auto message = control.recv_until(clock, deadline);
        if (!message) {
            if (message.error() == base::RecvError::Disconnected) return;
            drain();
            const base::TimePoint now = clock.now();
            // Stepping from the old deadline keeps the 50 ms rhythm free of drift. After a long
            // stall the missed ticks are dropped: due at 100 and woken at 160, the next would be
            // 150, so it becomes 210.
            deadline += kTick;
            if (deadline <= now) deadline = now + kTick;
            continue;
        }
        if (std::holds_alternative<VisualizationControl::Shutdown>(message->value)) return;
        auto& reset = std::get<VisualizationControl::Reset>(message->value);
        // Old frames go before the metrics are cleared, and the answer is sent last, so reset()
        // returns with both done.
        drain();
        {
            std::lock_guard<std::mutex> g(metrics->mutex);
            metrics->metrics = AudioMetrics{};
        }
        deadline = clock.now() + kTick;
        (void)std::move(reset.reply).send(Unit{});
    }
}

}  // namespace

VisualizationWorkerHandle::VisualizationWorkerHandle(base::Sender<VisualizationControl> control, base::JoinHandle thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

VisualizationWorkerHandle::~VisualizationWorkerHandle() { shutdown(); }

void VisualizationWorkerHandle::reset() {
    auto [reply, answer] = base::oneshot<Unit>();
    if (!control_.send(VisualizationControl{VisualizationControl::Reset{std::move(reply)}})) return;
    (void)answer.recv();
}

void VisualizationWorkerHandle::shutdown() {
    (void)control_.try_send(VisualizationControl{VisualizationControl::Shutdown{}});
    if (thread_.joinable()) (void)thread_.join();
    control_ = {};
}

base::Result<VisualizationWorkerHandle> spawn_visualization_worker(VisualizationReceiver raw, VisualizationReceiver model,
                                                                   std::shared_ptr<MetricsCell> metrics,
                                                                   platform::Platform& platform) {
    auto [control_sender, control_receiver] = base::bounded<VisualizationControl>(1);
    struct Ends {
        base::Receiver<VisualizationControl> control;
        VisualizationReceiver raw;
        VisualizationReceiver model;
    };
    // The closure reaches the receivers through a shared pointer, so copying it does not copy
    // them. The body moves them out and so may run once only.
    auto ends = std::make_shared<Ends>(Ends{std::move(control_receiver), std::move(raw), std::move(model)});
    auto thread = platform.threads.spawn("audio-visualization", [ends, metrics = std::move(metrics), &clock = platform.clock] {
        visualization_worker(std::move(ends->control), std::move(ends->raw), std::move(ends->model), metrics, clock);
    });
    if (!thread) return base::fail(thread.error().context("Failed to spawn audio visualization worker"));
    return VisualizationWorkerHandle(std::move(control_sender), std::move(*thread));
}

}  // namespace ostrelle::audio
