// The monitor's analysis of one iteration: the band table, the level and band values, and the
// metrics payload.
#include <gtest/gtest.h>

#include <cmath>

#include "guide/monitor.h"

namespace ostrelle::guide {
namespace {

TEST(GuideBandTest, TheRuleGivesTheDisplayTable) {
    const std::array<BandEdges, 32> table = {{
        {0, 2},     {0, 2},     {1, 3},     {2, 4},     {3, 5},     {4, 6},     {6, 8},     {8, 10},
        {10, 12},   {12, 15},   {15, 18},   {18, 21},   {21, 25},   {25, 30},   {30, 36},   {36, 42},
        {42, 50},   {50, 58},   {58, 68},   {68, 79},   {79, 93},   {93, 108},  {108, 126}, {126, 146},
        {146, 170}, {170, 197}, {197, 229}, {229, 266}, {266, 308}, {308, 357}, {357, 414}, {414, 480},
    }};
    const auto edges = guide_band_edges();
    for (std::size_t b = 0; b < 32; ++b) {
        EXPECT_EQ(edges[b].first_bin, table[b].first_bin) << "band " << b;
        EXPECT_EQ(edges[b].last_bin, table[b].last_bin) << "band " << b;
    }
}

std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t n, std::size_t from = 0) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * 3.141592653589793 * hz * static_cast<double>(from + i) / 48000.0)));
    }
    return s;
}

TEST(GuideMonitorAnalysisTest, LevelAndBandsOfSineAndSilence) {
    MonitorAnalyzer analyzer;
    // Full scale 1 kHz: RMS about 0.707, times 4, clamped to 1. 1 kHz is bin 20, in band 11 (18..21).
    (void)analyzer.analyze(sine(1000, 32767, 480));
    const auto loud = analyzer.analyze(sine(1000, 32767, 480, 480));
    EXPECT_EQ(loud.level, 1.0f);
    EXPECT_GT(loud.bands[11], 0.9f);
    EXPECT_LT(loud.bands[31], loud.bands[11]);

    // A quiet tone scales the level: RMS 0.0707 x 4.
    MonitorAnalyzer quiet_analyzer;
    (void)quiet_analyzer.analyze(sine(1000, 3276.7, 480));
    EXPECT_NEAR(quiet_analyzer.analyze(sine(1000, 3276.7, 480, 480)).level, 0.2828f, 0.001f);

    // Silence (empty batches, then a batch of zeros) after the tone has left the previous frame.
    (void)analyzer.analyze({});
    const auto silent = analyzer.analyze(std::vector<std::int16_t>(480, 0));
    EXPECT_EQ(silent.level, 0.0f);
    EXPECT_EQ(silent.bands, (std::array<float, 32>{}));
}

TEST(GuideMonitorAnalysisTest, OnlyTheNewest480SamplesCount) {
    // A loud start followed by 480 silent samples reads as silence; a short batch sits at the end.
    MonitorAnalyzer a;
    std::vector<std::int16_t> batch = sine(1000, 32767, 960);
    std::fill(batch.begin() + 480, batch.end(), 0);
    EXPECT_EQ(a.analyze(batch).level, 0.0f);

    MonitorAnalyzer b;
    const auto short_batch = b.analyze(std::vector<std::int16_t>(120, 16384));
    // 120 of 480 samples at 0.5: RMS sqrt(0.25 / 4) = 0.25, times 4.
    EXPECT_NEAR(short_batch.level, 1.0f, 1e-6f);
    MonitorAnalyzer c;
    EXPECT_NEAR(c.analyze(std::vector<std::int16_t>(30, 8192)).level, std::sqrt(0.0625f * 30 / 480) * 4, 1e-6f);
}

TEST(GuideMonitorAnalysisTest, MetricsPayloadCarriesOnlyTheInputSide) {
    MonitorAnalyzer::Reading reading;
    reading.level = 0.5f;
    reading.bands[3] = 0.25f;
    const base::Json j = guide_monitor_metrics_json(reading);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"inUse", "active", "inputLevel", "outputLevel", "reductionDb",
                                              "inputSpectrum", "outputSpectrum", "reductionSpectrum",
                                              "vadProbability", "vadGateOpen"}));
    EXPECT_TRUE(j["inUse"].get<bool>());
    EXPECT_FALSE(j["active"].get<bool>());
    EXPECT_EQ(j["inputLevel"].get<float>(), 0.5f);
    EXPECT_EQ(j["outputLevel"].get<float>(), 0.0f);
    EXPECT_EQ(j["inputSpectrum"].size(), 32u);
    EXPECT_EQ(j["inputSpectrum"][3].get<float>(), 0.25f);
    EXPECT_TRUE(j["outputSpectrum"].empty());
    EXPECT_TRUE(j["reductionSpectrum"].empty());
    EXPECT_TRUE(j["vadProbability"].is_null());
    EXPECT_TRUE(j["vadGateOpen"].is_null());
}

}  // namespace
}  // namespace ostrelle::guide
