/*
 * Builds the meters' JSON object from one record, writing each spectrum as an array in band order;
 * the text form is that same object dumped.
 */
#include "audio/visualization/audio_metrics.h"

namespace ostrelle::audio::visualization {

namespace {

base::Json spectrum(const BandSpectrum& bands) {
    base::Json list = base::Json::array();
    for (float v : bands) list.push_back(v);
    return list;
}

}  // namespace

base::Json to_json(const AudioMetrics& m) {
    base::Json j = base::Json::object();
    j["inUse"] = m.in_use;
    j["active"] = m.active;
    j["inputLevel"] = m.input_level;
    j["outputLevel"] = m.output_level;
    j["reductionDb"] = m.reduction_db;
    j["inputSpectrum"] = spectrum(m.input_spectrum);
    j["outputSpectrum"] = spectrum(m.output_spectrum);
    j["reductionSpectrum"] = spectrum(m.reduction_spectrum);
    // The test is for presence, not value, so a probability of 0.0 or a closed gate is still
    // written as itself.
    j["vadProbability"] = m.vad_probability ? base::Json(*m.vad_probability) : base::Json(nullptr);
    j["vadGateOpen"] = m.vad_gate_open ? base::Json(*m.vad_gate_open) : base::Json(nullptr);
    return j;
}

std::string audio_metrics_json(const AudioMetrics& metrics) { return base::dump_json(to_json(metrics)); }

}  // namespace ostrelle::audio::visualization
