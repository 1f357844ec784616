/*
 * Runs the meter thread: frames from two slots are drained into one pending frame, which is
 * analysed at each deadline and published under the cell's lock. The loop waits either on the
 * control channel until the deadline or, while resting, on the bell shared by both slots and the
 * control channel. The worker's state is touched by the thread body alone once it starts; the
 * handle reaches it through control messages, and other threads see its results through the
 * metrics cell.
 */
#include "audio/visualization/visualization_worker.h"

namespace ostrelle::audio::visualization {

VisualizationWorker::VisualizationWorker(VisualizationReceiver raw, VisualizationReceiver model,
                                         std::shared_ptr<MetricsCell> metrics, base::TimePoint now)
    : raw_(std::move(raw)), model_(std::move(model)), metrics_(std::move(metrics)), deadline_(now + kMeterPeriod) {}

// Keeps just the last frame received. The model slot is drained second, so its frame wins when
// both slots hold one.
void VisualizationWorker::take_waiting() {
    while (auto frame = raw_.try_recv()) pending_ = std::move(*frame);
    while (auto frame = model_.try_recv()) pending_ = std::move(*frame);
}

void VisualizationWorker::wake(base::TimePoint now) {
    take_waiting();
    if (resting_) {
        if (!pending_) return;
        resting_ = false;
        // Makes the frame that ended the rest due immediately, so it passes the deadline check
        // below.
        deadline_ = now;
    }
    // An early wake leaves the frame in pending_, where a newer one may replace it before the
    // tick.
    if (now < deadline_) return;
    if (pending_) {
        // Analysed before the lock is taken, so readers of the cell wait for no more than a copy.
        const AudioMetrics m = analysis_.analyse(*pending_);
        std::lock_guard<std::mutex> lock(metrics_->mutex);
        metrics_->metrics = m;
    } else {
        // Compares addresses: with separate bells, a sleep on the raw slot's bell would miss model
        // frames, so the worker keeps ticking instead.
        resting_ = &raw_.bell() == &model_.bell();
    }
    deadline_ += kMeterPeriod;
    // With a deadline of 100 ms, a tick at 120 sets 150 and keeps the rhythm; a tick at 170 finds
    // 150 already past and sets 220.
    if (deadline_ <= now) deadline_ = now + kMeterPeriod;
    pending_.reset();
}

void VisualizationWorker::reset(base::TimePoint now) {
    while (raw_.try_recv()) {
    }
    while (model_.try_recv()) {
    }
    analysis_.reset();
    {
        std::lock_guard<std::mutex> lock(metrics_->mutex);
        metrics_->metrics = AudioMetrics{};
    }
    deadline_ = now + kMeterPeriod;
    resting_ = false;
    pending_.reset();
}

void run_visualization_worker(base::Receiver<VisualizationControl> control, VisualizationWorker worker, base::Clock& clock) {
    const std::shared_ptr<platform::Doorbell> bell = worker.frames_bell();
    // Lets a command end a bell wait too; without it, a resting thread would not notice a reset or
    // shutdown until a frame came.
    control.on_arrival([bell] { bell->ring(); });
    for (;;) {
        tl::expected<VisualizationControl, base::RecvError> message = tl::unexpected(base::RecvError::TimedOut);
        if (worker.resting()) {
            message = control.try_recv();
            if (!message && message.error() == base::RecvError::Empty) {
                (void)bell->wait_until(clock, base::TimePoint::max());
                // The bell does not say who rang it, so the channel is checked again; if it is
                // still empty, control falls through to wake(), which looks for frames.
                message = control.try_recv();
            }
        } else {
            message = control.recv_until(clock, worker.deadline());
        }
        if (!message) {
            if (message.error() == base::RecvError::Disconnected) return;
            worker.wake(clock.now());
            continue;
        }
        if (std::holds_alternative<VisualizationControl::Shutdown>(message->value)) return;
        // Done before the reply is sent, so a caller whose reset() was answered finds the meters
        // already cleared.
        worker.reset(clock.now());
        (void)std::move(std::get<VisualizationControl::Reset>(message->value).reply).send(Unit{});
    }
}

VisualizationWorkerHandle::VisualizationWorkerHandle(base::Sender<VisualizationControl> control,
                                                     platform::JoinHandle thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

// Destroying the handle blocks until the thread body has returned, if the thread is still
// joinable.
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
    base::Clock& clock = platform.clock;
    auto [control_sender, control_receiver] = base::bounded<VisualizationControl>(1);
    struct Ends {
        base::Receiver<VisualizationControl> control;
        VisualizationWorker worker;
    };
    // The analysis state is made here, before the thread starts, so the thread allocates nothing
    // it could fail on.
    auto ends = std::make_shared<Ends>(Ends{std::move(control_receiver),
                                            VisualizationWorker(std::move(raw), std::move(model), std::move(metrics), clock.now())});
    // The body moves both parts out of the shared holder, so it can run just once. The clock is
    // captured by reference and must outlive the thread.
    auto thread = platform.threads.spawn("audio-visualization", [ends, &clock] {
        run_visualization_worker(std::move(ends->control), std::move(ends->worker), clock);
    });
    if (!thread) return base::fail(thread.error().context("Failed to spawn audio visualization worker"));
    return VisualizationWorkerHandle(std::move(control_sender), std::move(*thread));
}

}  // namespace ostrelle::audio::visualization
