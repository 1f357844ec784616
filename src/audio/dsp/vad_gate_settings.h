// The voice gate's settings as the engine and the DSP worker pass them on: stored unchanged here,
// bounded only where a loaded model applies them.
#pragma once

#include <cstdint>
#include <string>

namespace ostrelle::audio {

struct VadGateSettings {
    bool enabled = false;
    float threshold = 0.5f;        // speech probability at which the gate opens
    std::uint32_t release_ms = 300;  // hold time after the last speech hop

    friend bool operator==(const VadGateSettings&, const VadGateSettings&) = default;
};

// VadGateSettings { enabled: false, threshold: 0.5, release_ms: 300 }
std::string debug_text(const VadGateSettings& settings);

}  // namespace ostrelle::audio
