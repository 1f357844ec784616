// The frames the DSP worker offers the meters, and the "audio-visualization" thread that takes
// them off the audio road. This minimal worker drains the frame channels every 50 ms and answers
// Reset; the analysis that fills AudioMetrics replaces it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "audio/dsp/audio_metrics.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "platform/platform.h"

namespace ostrelle::audio {

inline constexpr std::size_t kFrameSamples = 480;

struct RawVisualizationFrame {
    std::array<std::int16_t, kFrameSamples> input{};   // after the mute fade
    std::array<std::int16_t, kFrameSamples> output{};  // the processed frame
    bool active = false;
};

struct ModelVisualizationFrame {
    std::optional<float> vad_probability;
    std::array<float, kFrameSamples> input{};
    std::array<float, kFrameSamples> output{};
    std::array<float, 2 * (kFrameSamples + 1)> spectrum{};  // bins 0..480 as (re, im)
    bool active = false;
    std::optional<bool> gate_open;
};

using VisualizationFrame = std::variant<RawVisualizationFrame, ModelVisualizationFrame>;
using VisualizationSender = base::Sender<VisualizationFrame>;
using VisualizationReceiver = base::Receiver<VisualizationFrame>;

struct Unit {};

struct VisualizationControl {
    struct Reset {
        base::OneshotSender<Unit> reply;
    };
    struct Shutdown {};
    std::variant<Reset, Shutdown> value;
};

class VisualizationWorkerHandle {
public:
    VisualizationWorkerHandle(base::Sender<VisualizationControl> control, base::JoinHandle thread);
    VisualizationWorkerHandle(VisualizationWorkerHandle&&) noexcept = default;
    VisualizationWorkerHandle& operator=(VisualizationWorkerHandle&&) noexcept = default;
    ~VisualizationWorkerHandle();

    // Meters back to the default; waits for the thread's confirmation (nothing if it has ended).
    void reset();
    // Tells the thread to stop without blocking and joins it.
    void shutdown();

private:
    base::Sender<VisualizationControl> control_;
    base::JoinHandle thread_;
};

// Starts "audio-visualization"; an error "Failed to spawn audio visualization worker" when the
// thread cannot be started.
base::Result<VisualizationWorkerHandle> spawn_visualization_worker(VisualizationReceiver raw, VisualizationReceiver model,
                                                                   std::shared_ptr<MetricsCell> metrics,
                                                                   platform::Platform& platform);

}  // namespace ostrelle::audio
