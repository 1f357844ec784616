// The meters the pages show ("noise-metrics"), in one shared cell. A minimal form: the record, its
// default and its JSON; the analysis that fills it belongs to the visualization worker.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "base/json.h"

namespace ostrelle::audio {

inline constexpr std::size_t kMetricBands = 32;

struct AudioMetrics {
    bool in_use = false;
    bool active = false;
    float input_level = 0.0f;
    float output_level = 0.0f;
    float reduction_db = 0.0f;
    std::array<float, kMetricBands> input_spectrum{};
    std::array<float, kMetricBands> output_spectrum{};
    std::array<float, kMetricBands> reduction_spectrum{};
    std::optional<float> vad_probability;
    std::optional<bool> vad_gate_open;

    // Keys in this order: "inUse", "active", "inputLevel", "outputLevel", "reductionDb",
    // "inputSpectrum", "outputSpectrum", "reductionSpectrum", "vadProbability", "vadGateOpen".
    base::Json to_json() const;
    friend bool operator==(const AudioMetrics&, const AudioMetrics&) = default;
};

// The shared cell: holders copy or replace the whole record and hold the lock for nothing else.
struct MetricsCell {
    std::mutex mutex;
    AudioMetrics metrics;
};

}  // namespace ostrelle::audio
