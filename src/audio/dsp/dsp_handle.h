// The engine's side of "audio-dsp": starting both DSP threads, sessions per capture generation,
// settings, and the stop. Every operation runs on the engine thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/dsp/dsp_worker.h"
#include "base/channel.h"
#include "base/ring.h"
#include "platform/doorbell.h"
#include "platform/thread.h"

namespace ostrelle::audio {

class DspWorkerHandle {
public:
    DspWorkerHandle(base::Sender<DspCommand> commands, std::shared_ptr<platform::Doorbell> capture_wake,
                    std::optional<visualization::VisualizationWorkerHandle> visualization,
                    std::shared_ptr<std::atomic<bool>> ready, platform::JoinHandle thread);
    DspWorkerHandle(DspWorkerHandle&&) noexcept = default;
    DspWorkerHandle& operator=(DspWorkerHandle&&) noexcept = default;
    // Stops and joins both threads.
    ~DspWorkerHandle();

    bool ready() const { return ready_ && ready_->load(std::memory_order_acquire); }
    // The worker's bell, for the capture callback to ring after each block.
    std::shared_ptr<platform::Doorbell> capture_wake() const { return capture_wake_; }
    // A non-blocking wake; a pending one makes it a no-op.
    void post_wake();
    // Sends a setting and wakes the worker; an ended worker drops it silently.
    void send(DspCommand command);

    // Installs a session and waits for the worker to confirm it.
    base::Status start_dsp_session(std::uint64_t generation, base::SampleConsumer capture,
                                   base::SampleProducer processed);
    // Ends the session and, once the worker confirms, resets the meters.
    void end_dsp_session();
    // Stops and joins "audio-dsp", then "audio-visualization". Safe to call more than once.
    void shutdown_dsp_worker();

private:
    base::Sender<DspCommand> commands_;
    std::shared_ptr<platform::Doorbell> capture_wake_;
    std::optional<visualization::VisualizationWorkerHandle> visualization_;
    std::shared_ptr<std::atomic<bool>> ready_;
    platform::JoinHandle thread_;
};

// Starts "audio-visualization" and "audio-dsp". A thread that cannot be started is an error:
// "Failed to spawn audio visualization worker" or "Failed to spawn audio DSP worker".
base::Result<DspWorkerHandle> spawn_dsp_worker(DspWorkerConfig config, platform::Platform& platform);

}  // namespace ostrelle::audio
