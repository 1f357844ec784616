// The voice gate: mutes the processed output between words. It opens at once on a hop whose
// speech probability reaches the threshold, holds for the release time after the last such hop,
// and fades over one hop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ostrelle::audio::noise {

// The gate as the user sets it; stored unchanged, limited only when handed to a model.
struct VadGateSettings {
    bool enabled = false;
    float threshold = 0.5f;         // speech probability at or above which the gate opens
    std::uint32_t release_ms = 300;  // hold after the last hop at or above the threshold

    friend bool operator==(const VadGateSettings&, const VadGateSettings&) = default;
};

// "VadGateSettings { enabled: true, threshold: 0.5, release_ms: 300 }"
std::string debug_form(const VadGateSettings& settings);

// The limits a model applies: threshold in [0.05, 0.95], release at most 2,000 ms.
struct GateConfig {
    float threshold;
    std::uint32_t release_ms;
};
std::optional<GateConfig> limited_gate_config(const VadGateSettings& settings);

enum class GateMode : std::uint8_t { Closed = 0, Open = 1, Off = 2 };

// One hop of the pipeline is worth 10 ms of hold.
inline constexpr std::uint32_t kHopMs = 10;
// The per-sample gain step: a full fade takes one hop of 480 samples.
inline constexpr float kGateStep = 1.0f / 480.0f;

struct VoiceGateState {
    float threshold = 0.5f;
    std::uint32_t hold = 0;       // ms, the release in force
    std::uint32_t remaining = 0;  // ms of hold left
    float gain = 1.0f;            // applied to the last sample
    GateMode mode = GateMode::Off;

    // New settings, or off. Switching on from off warns when there is no sidecar to drive it.
    void configure(std::optional<GateConfig> config, bool has_sidecar);

    // The decision for one hop and its gain; nothing at all while off. A missing probability (no
    // sidecar, or a failed step) opens the gate; NaN counts as below the threshold.
    void process_hop(std::optional<float> probability, bool has_sidecar, std::span<float> hop);

    // Open with the full hold at unity gain, unless off (a stream restart).
    void reopen();

    // As the metrics show it: open true, closed false, off absent.
    std::optional<bool> shown_state() const;
};

// Scales one hop in place towards the mode's target gain.
void apply_gate_gain(VoiceGateState& gate, std::span<float> samples);

}  // namespace ostrelle::audio::noise
