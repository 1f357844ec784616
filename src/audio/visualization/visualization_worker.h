// The thread "audio-visualization": every 50 ms it analyses the newest frame the audio road
// offered and publishes the meters into the shared cell. Nothing here runs on the audio road.
// A tick that finds no frame publishes nothing; after it the thread rests until a frame or a
// command arrives, and a frame that ends the rest is analysed at once (as a late tick would be).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/visualization/audio_metrics.h"
#include "audio/visualization/frame_analysis.h"
#include "audio/visualization/visualization_frame.h"
#include "base/channel.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "platform/thread.h"

namespace ostrelle::audio::visualization {

inline constexpr std::chrono::milliseconds kMeterPeriod{50};

// The meters the pages read: holders copy or replace the whole record and hold the lock for
// nothing else.
struct MetricsCell {
    std::mutex mutex;
    AudioMetrics metrics;
};

struct Unit {};

struct VisualizationControl {
    struct Reset {
        base::OneshotSender<Unit> reply;
    };
    struct Shutdown {};
    std::variant<Reset, Shutdown> value;
};

// The worker's state and its two steps, driven by the thread body below (and by tests directly).
class VisualizationWorker {
public:
    VisualizationWorker(VisualizationReceiver raw, VisualizationReceiver model, std::shared_ptr<MetricsCell> metrics,
                        base::TimePoint now);

    base::TimePoint deadline() const { return deadline_; }
    // The last tick found no frame: nothing is due until one arrives. Only when both slots ring
    // one bell, which the thread can then wait on.
    bool resting() const { return resting_; }
    const std::shared_ptr<platform::Doorbell>& frames_bell() const { return raw_.shared_bell(); }

    // The control wait timed out (or returned early) at `now`: take the newest frames; once the
    // deadline has passed, analyse the newest and publish it, and set the next deadline (a late
    // tick re-anchors on `now` instead of catching up).
    void wake(base::TimePoint now);

    // Reset at `now`: frames waiting are dropped, the analysis and the meters start afresh.
    void reset(base::TimePoint now);

private:
    void take_waiting();

    VisualizationReceiver raw_;
    VisualizationReceiver model_;
    std::shared_ptr<MetricsCell> metrics_;
    FrameAnalysis analysis_;
    std::optional<VisualizationFrame> pending_;
    base::TimePoint deadline_;
    bool resting_ = false;
};

// The thread body: waits on the control channel until each deadline, or while resting on the
// frames' bell (which the control channel rings too) without one; ends on Shutdown or when the
// control channel closes.
void run_visualization_worker(base::Receiver<VisualizationControl> control, VisualizationWorker worker, base::Clock& clock);

class VisualizationWorkerHandle {
public:
    VisualizationWorkerHandle(base::Sender<VisualizationControl> control, platform::JoinHandle thread);
    VisualizationWorkerHandle(VisualizationWorkerHandle&&) noexcept = default;
    VisualizationWorkerHandle& operator=(VisualizationWorkerHandle&&) noexcept = default;
    ~VisualizationWorkerHandle();

    // Meters back to the default; waits for the thread's confirmation (nothing if it has ended).
    void reset();
    // Tells the thread to stop without blocking and joins it.
    void shutdown();

private:
    base::Sender<VisualizationControl> control_;
    platform::JoinHandle thread_;
};

// Starts "audio-visualization" on the platform's threads and clock; an error "Failed to spawn audio
// visualization worker" when the thread cannot be started.
base::Result<VisualizationWorkerHandle> spawn_visualization_worker(VisualizationReceiver raw, VisualizationReceiver model,
                                                                   std::shared_ptr<MetricsCell> metrics,
                                                                   platform::Platform& platform);

}  // namespace ostrelle::audio::visualization
