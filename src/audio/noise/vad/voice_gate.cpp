/*
 * Decides hop by hop whether the processed audio passes, and ramps the gain towards that decision.
 * process_hop updates the mode and the remaining hold first and then lets apply_gate_gain scale
 * the samples. The gain is kept between hops, so a fade that is reversed continues from where it
 * stood.
 */
#include "audio/noise/vad/voice_gate.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/noise/log_target.h"
#include "logging/log.h"

namespace ostrelle::audio::noise {

namespace {}

std::string debug_form(const VadGateSettings& s) {
    return fmt::format("VadGateSettings {{ enabled: {}, threshold: {}, release_ms: {} }}", s.enabled, s.threshold,
                       s.release_ms);
}

std::optional<GateConfig> limited_gate_config(const VadGateSettings& s) {
    if (!s.enabled) return std::nullopt;
    // With the limit as the first argument a NaN threshold comes out as 0.05, because std::max
    // returns its first argument when the comparison fails.
    return GateConfig{std::min(0.95f, std::max(0.05f, s.threshold)), std::min<std::uint32_t>(s.release_ms, 2000)};
}

void VoiceGateState::configure(std::optional<GateConfig> config, bool has_sidecar) {
    if (!config) {
        mode = GateMode::Off;
        return;
    }
    if (mode == GateMode::Off) {
        if (!has_sidecar) {
            LOG_WARN(kNoiseLogTarget,
                     "Voice gate enabled but the loaded model has no VAD sidecar; the gate will stay open (fail-open) "
                     "until a VAD model is loaded");
        }
        threshold = config->threshold;
        hold = remaining = config->release_ms;
        gain = 1.0f;
        mode = GateMode::Open;
        return;
    }
    threshold = config->threshold;
    hold = config->release_ms;
    // A shorter release cuts a running hold at once: 250 ms left become 100 when the release drops
    // to 100. A longer one takes effect at the next hop that opens the gate.
    remaining = std::min(remaining, config->release_ms);
}

void VoiceGateState::process_hop(std::optional<float> probability, bool has_sidecar, std::span<float> hop) {
    if (mode == GateMode::Off) return;
    if (!has_sidecar || !probability || *probability >= threshold) {
        mode = GateMode::Open;
        remaining = hold;
    } else if (mode == GateMode::Open) {
        // Tested before the subtraction: with a 300 ms release the 30th quiet hop finds 10 ms
        // left, closes the gate and is itself faded out.
        if (remaining <= kHopMs) mode = GateMode::Closed;
        remaining = remaining > kHopMs ? remaining - kHopMs : 0;
    }
    apply_gate_gain(*this, hop);
}

void VoiceGateState::reopen() {
    if (mode == GateMode::Off) return;
    mode = GateMode::Open;
    remaining = hold;
    gain = 1.0f;
}

std::optional<bool> VoiceGateState::shown_state() const {
    if (mode == GateMode::Off) return std::nullopt;
    return mode == GateMode::Open;
}

void apply_gate_gain(VoiceGateState& gate, std::span<float> samples) {
    const float target = gate.mode != GateMode::Closed ? 1.0f : 0.0f;
    if (gate.gain == target) {
        if (gate.mode == GateMode::Closed) std::fill(samples.begin(), samples.end(), 0.0f);
        return;
    }
    for (float& s : samples) {
        // Clamping to the target makes the gain land on it exactly despite rounding, which the
        // equality test above relies on.
        if (target > gate.gain) gate.gain = std::min(gate.gain + kGateStep, target);
        if (gate.gain > target) gate.gain = std::max(gate.gain - kGateStep, target);
        s *= gate.gain;
    }
}

}  // namespace ostrelle::audio::noise
