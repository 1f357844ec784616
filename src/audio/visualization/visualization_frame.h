// What the audio road offers the "audio-visualization" thread, by value through one-slot
// hand-overs: the producers run on the real-time DSP thread, so they never lock or allocate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "audio/noise/fft/fft.h"
#include "platform/handover.h"

namespace ostrelle::audio::visualization {

inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kFrameBins = 481;

// From the DSP worker while no model is active.
struct RawVisualizationFrame {
    std::array<std::int16_t, kFrameSamples> input{};   // after the mute fade
    std::array<std::int16_t, kFrameSamples> output{};  // the processed frame
    bool active = false;
};

// From the noise model, at most once per pair of hops.
struct ModelVisualizationFrame {
    std::optional<float> vad_probability;
    std::array<float, kFrameSamples> input{};  // the newest input hop
    std::array<float, kFrameSamples> output{};  // after the gate; lags `input` by the model's delay
    std::array<noise::Complex, kFrameBins> spectrum{};  // the target hop, FFT / √960
    bool active = false;                                // noise suppression was applied
    std::optional<bool> gate_open;                      // absent while the gate is off
};

using VisualizationFrame = std::variant<RawVisualizationFrame, ModelVisualizationFrame>;
using VisualizationSender = platform::HandoverSender<VisualizationFrame>;
using VisualizationReceiver = platform::HandoverReceiver<VisualizationFrame>;

// One frame at a time: a producer builds a frame only while the slot is empty. The consumer polls
// on its own tick; its bell is waited on only while no frames come (the raw and the model slot
// then ring one bell).
inline platform::Handover<VisualizationFrame> make_visualization_slot(
    std::shared_ptr<platform::Doorbell> bell = std::make_shared<platform::Doorbell>()) {
    return platform::make_handover<VisualizationFrame>(1, std::move(bell));
}

}  // namespace ostrelle::audio::visualization
