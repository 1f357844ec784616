/*
 * Pins the exact JSON text made from an `AudioMetrics` record: key order, number format and the
 * use of null. Values go in as floats and optionals, and the tests compare the text, or pieces of
 * it with their neighbouring punctuation.
 */
#include "audio/visualization/audio_metrics.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ostrelle::audio::visualization {
namespace {

// Builds the array text for `n` zeros without spaces: 3 gives `[0,0,0]`, 0 gives `[]`.
std::string zeros(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "0" : ",0";
    return s + "]";
}

TEST(AudioMetricsJson, DefaultRecordHasEveryKeyInOrderWithNulls) {
    const std::string z = zeros(32);
    EXPECT_EQ(audio_metrics_json(AudioMetrics{}),
              "{\"inUse\":false,\"active\":false,\"inputLevel\":0,\"outputLevel\":0,\"reductionDb\":0,"
              "\"inputSpectrum\":" + z + ",\"outputSpectrum\":" + z + ",\"reductionSpectrum\":" + z +
                  ",\"vadProbability\":null,\"vadGateOpen\":null}");
}

TEST(AudioMetricsJson, FloatsInShortestFormNonFiniteAsNullOptionalsWhenKnown) {
    AudioMetrics m;
    m.in_use = true;
    m.active = true;
    // Widened to double, 0.1f would print as 0.10000000149011612; the text must stay 0.1.
    m.input_level = 0.1f;
    m.output_level = std::numeric_limits<float>::quiet_NaN();
    m.reduction_db = 12.5f;
    m.input_spectrum[0] = 0.65f;
    m.vad_probability = 0.875f;
    // A known false must print as `false`, distinct from the null of an unset optional.
    m.vad_gate_open = false;
    const base::Json j = to_json(m);
    const std::string text = audio_metrics_json(m);
    EXPECT_NE(text.find("\"inputLevel\":0.1,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"outputLevel\":null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"reductionDb\":12.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"inputSpectrum\":[0.65,0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"vadProbability\":0.875,\"vadGateOpen\":false}"), std::string::npos) << text;
    EXPECT_EQ(j["inputSpectrum"].size(), 32u);
}

}  // namespace
}  // namespace ostrelle::audio::visualization
