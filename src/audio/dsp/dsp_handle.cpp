/*
 * Controls the worker thread from outside by queuing commands and ringing the bell it sleeps on.
 * Starting or ending a session blocks on a one-shot reply, so the worker has already switched when
 * the call returns; other settings are sent without waiting. Spawning starts the visualization
 * thread first, because the DSP worker takes the sending ends of its two frame slots, and shutdown
 * stops them in the opposite order.
 */
#include "audio/dsp/dsp_handle.h"

namespace ostrelle::audio {

DspWorkerHandle::DspWorkerHandle(base::Sender<DspCommand> commands, std::shared_ptr<platform::Doorbell> capture_wake,
                                 std::optional<visualization::VisualizationWorkerHandle> visualization,
                                 std::shared_ptr<std::atomic<bool>> ready, platform::JoinHandle thread)
    : commands_(std::move(commands)),
      capture_wake_(std::move(capture_wake)),
      visualization_(std::move(visualization)),
      ready_(std::move(ready)),
      thread_(std::move(thread)) {}

DspWorkerHandle::~DspWorkerHandle() { shutdown_dsp_worker(); }

void DspWorkerHandle::post_wake() {
    // The bell is null in a moved-from handle, whose destructor still comes through here.
    if (capture_wake_) capture_wake_->ring();
}

void DspWorkerHandle::send(DspCommand command) {
    if (commands_.send(std::move(command))) post_wake();
}

base::Status DspWorkerHandle::start_dsp_session(std::uint64_t generation, base::SampleConsumer capture,
                                                base::SampleProducer processed) {
    auto [reply, answer] = base::oneshot<Unit>();
    // Both ring ends move into the command even if the send fails, so a retry needs new ones.
    if (!commands_.send(DspCommand{DspCommand::StartSession{std::move(reply), std::move(capture), std::move(processed),
                                                            generation}})) {
        return base::fail("audio DSP worker is not running");
    }
    post_wake();
    // No answer means the worker ended with the command unanswered.
    if (!answer.recv()) return base::fail("audio DSP worker stopped before starting session");
    return {};
}

void DspWorkerHandle::end_dsp_session() {
    auto [reply, answer] = base::oneshot<Unit>();
    if (!commands_.send(DspCommand{DspCommand::EndSession{std::move(reply)}})) return;
    post_wake();
    (void)answer.recv();
    // The reset comes after the reply: by then the worker has no session, so it processes no more
    // frames that could fill the meters again.
    if (visualization_) visualization_->reset();
}

void DspWorkerHandle::shutdown_dsp_worker() {
    (void)commands_.send(DspCommand{DspCommand::Shutdown{}});
    post_wake();
    // The join precedes the visualization shutdown, so the thread that feeds it has ended by then.
    // On a repeated call the joinable check and the emptied optional skip both steps.
    if (thread_.joinable()) (void)thread_.join();  // a worker that ended by a fault is joined all the same
    if (visualization_) {
        visualization_->shutdown();
        visualization_.reset();
    }
}

base::Result<DspWorkerHandle> spawn_dsp_worker(DspWorkerConfig config, platform::Platform& platform) {
    auto wake = std::make_shared<platform::Doorbell>();
    auto [command_sender, command_receiver] = base::unbounded<DspCommand>();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto frames_bell = std::make_shared<platform::Doorbell>();
    auto [raw_sender, raw_receiver] = visualization::make_visualization_slot(frames_bell);
    auto [model_sender, model_receiver] = visualization::make_visualization_slot(frames_bell);

    // This must come before config is moved into the worker below, since it still reads
    // config.metrics.
    auto visualization =
        visualization::spawn_visualization_worker(std::move(raw_receiver), std::move(model_receiver), config.metrics, platform);
    if (!visualization) return base::fail(visualization.error());

    auto worker = std::make_shared<DspWorker>(std::move(config), wake, std::move(command_receiver),
                                              std::move(raw_sender), std::move(model_sender), ready, platform);
    // The closure shares ownership of the worker, which therefore outlives this function. The
    // platform is held by reference and must outlive the thread.
    auto thread = platform.threads.spawn("audio-dsp", [worker] { dsp_worker(*worker); });
    if (!thread) return base::fail(thread.error().context("Failed to spawn audio DSP worker"));
    return DspWorkerHandle(std::move(command_sender), std::move(wake), std::move(*visualization), ready,
                           std::move(*thread));
}

}  // namespace ostrelle::audio
