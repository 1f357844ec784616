/*
 * Builds the JSON form of one metrics record: plain values for levels and flags, arrays of
 * kMetricBands numbers for the spectra.
 */
#include "audio/dsp/audio_metrics.h"

namespace ostrelle::audio {

namespace {

base::Json list(const std::array<float, kMetricBands>& values) {
    base::Json json = base::Json::array();
    for (float v : values) json.push_back(v);
    return json;
}

}  // namespace

base::Json AudioMetrics::to_json() const {
    base::Json json = base::Json::object();
    json["inUse"] = in_use;
    json["active"] = active;
    json["inputLevel"] = input_level;
    json["outputLevel"] = output_level;
    json["reductionDb"] = reduction_db;
    json["inputSpectrum"] = list(input_spectrum);
    json["outputSpectrum"] = list(output_spectrum);
    json["reductionSpectrum"] = list(reduction_spectrum);
    // An unset optional is written as null, so the key is present either way and a closed gate
    // (false) stays distinct from no reading (null).
    json["vadProbability"] = vad_probability ? base::Json(*vad_probability) : base::Json(nullptr);
    json["vadGateOpen"] = vad_gate_open ? base::Json(*vad_gate_open) : base::Json(nullptr);
    return json;
}

}  // namespace ostrelle::audio
