// The meters the pages show ("noise-metrics"): levels, reduction and 32-band spectra of one
// analysed frame, with the voice-activity state when known.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"

namespace ostrelle::audio::visualization {

inline constexpr std::size_t kSpectrumBands = 32;

using BandSpectrum = std::array<float, kSpectrumBands>;

// A value-initialised record is the default: nothing in use, all zeros, both optionals absent.
struct AudioMetrics {
    bool in_use = false;
    bool active = false;
    float input_level = 0.0f;
    float output_level = 0.0f;
    float reduction_db = 0.0f;
    BandSpectrum input_spectrum{};
    BandSpectrum output_spectrum{};
    BandSpectrum reduction_spectrum{};
    std::optional<float> vad_probability;
    std::optional<bool> vad_gate_open;

    friend bool operator==(const AudioMetrics&, const AudioMetrics&) = default;
};

// The "noise-metrics" payload: keys in declaration order, absent optionals as null.
base::Json to_json(const AudioMetrics& metrics);
// Its compact text (floats in their shortest 32-bit form, non-finite values as null).
std::string audio_metrics_json(const AudioMetrics& metrics);

}  // namespace ostrelle::audio::visualization
