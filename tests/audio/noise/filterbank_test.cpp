/*
 * Checks how the 481 spectrum bins are divided among 32 bands and how levels and band energies
 * become display metrics. Expected values come from tabulated ranges or from signals whose level
 * is known in closed form. The metrics tests cover three sources in turn: plain levels, energies
 * handed in per band, and an analyzer that remembers the previous hop.
 */
#include "audio/noise/filterbank/erb_filterbank.h"
#include "audio/noise/filterbank/metrics.h"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostrelle::audio::noise {
namespace {

// Both ends of the range belong to it, so 3 to 5 gives three entries. A range whose end lies
// before its start gives an empty list, not a wrapped unsigned count.
TEST(BandBinWeights, ListsEveryBinOfTheRangeWithOneOverTheWidth) {
    const BandList list = band_bin_weights(3, 5, 3.0f);
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].bin, 3 + i);
        EXPECT_FLOAT_EQ(list[i].weight, 1.0f / 3.0f);
    }
    EXPECT_TRUE(band_bin_weights(6, 5, 1.0f).empty());
}

TEST(ErbFilterbank, BandsCoverTheTabulatedBinRanges) {
    // Both ends are inclusive, and neighbours share at least their edge bin: bands 5 and 6 both
    // hold bin 6. The first two bands are identical, and the last ends at bin 480, the highest
    // there is.
    const std::vector<std::pair<unsigned, unsigned>> ranges = {
        {0, 2},     {0, 2},     {1, 3},     {2, 4},     {3, 5},     {4, 6},     {6, 8},     {8, 10},
        {10, 12},   {12, 15},   {15, 18},   {18, 21},   {21, 25},   {25, 30},   {30, 36},   {36, 42},
        {42, 50},   {50, 58},   {58, 68},   {68, 79},   {79, 93},   {93, 108},  {108, 126}, {126, 146},
        {146, 170}, {170, 197}, {197, 229}, {229, 266}, {266, 308}, {308, 357}, {357, 414}, {414, 480}};
    const ErbFilterbank fb = build_erb_filterbank();
    ASSERT_EQ(fb.bands.size(), 32u);
    for (std::size_t b = 0; b < 32; ++b) {
        const BandList& band = fb.bands[b];
        ASSERT_FALSE(band.empty()) << "band " << b;
        EXPECT_EQ(band.front().bin, ranges[b].first) << "band " << b;
        EXPECT_EQ(band.back().bin, ranges[b].second) << "band " << b;
        EXPECT_EQ(band.size(), ranges[b].second - ranges[b].first + 1);
        // Within a band the weights are equal and sum to one: band 7, bins 8 to 10, has three
        // weights of 1/3.
        EXPECT_FLOAT_EQ(band.front().weight, 1.0f / static_cast<float>(band.size()));
    }
}

// Looks at the same layout from the bin's side. Weights that sum to one let equal gains in all
// bands reach a bin unchanged, however many bands overlap there.
TEST(ErbFilterbank, EveryBinIsCoveredAndItsBandWeightsSumToOne) {
    const ErbFilterbank fb = build_erb_filterbank();
    ASSERT_EQ(fb.bin_map.size(), 481u);
    const std::vector<unsigned> shared = {0,  5,  6,  8,  10,  12,  15,  18,  21,  25,  30,  36,  42,  50,
                                          58, 68, 79, 93, 108, 126, 146, 170, 197, 229, 266, 308, 357, 414};
    for (std::size_t k = 0; k < 481; ++k) {
        const auto& bands = fb.bin_map[k];
        std::size_t expected = 1;
        // The counts follow from the ranges above. Edge bins have two bands. The narrow low bands
        // overlap more: bin 2 lies in bands 0 to 3, so it has four, and bins 1, 3 and 4 have
        // three.
        if (std::find(shared.begin(), shared.end(), k) != shared.end()) expected = 2;
        if (k == 1 || k == 3 || k == 4) expected = 3;
        if (k == 2) expected = 4;
        EXPECT_EQ(bands.size(), expected) << "bin " << k;
        float sum = 0.0f;
        for (const BandWeight& w : bands) sum += w.weight;
        EXPECT_NEAR(sum, 1.0f, 1e-6f) << "bin " << k;
    }
}

// At 1000 Hz and 48000 samples a second one period is 48 samples, so the default 480 hold ten
// whole periods and the RMS is the amplitude over √2.
std::vector<float> sine(float hz, float amplitude, std::size_t n = 480) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 48000.0f);
    }
    return x;
}

TEST(LevelMetrics, IdenticalSignalsShowNoReductionAndSilenceShowsNothing) {
    const auto x = sine(1000.0f, 0.1f);
    const AudioMetrics same = compute_level_metrics(x, x, true);
    EXPECT_TRUE(same.in_use);
    EXPECT_TRUE(same.active);
    EXPECT_FLOAT_EQ(same.reduction_db, 0.0f);
    EXPECT_EQ(same.input_spectrum, same.output_spectrum);
    // The level is four times the RMS: 0.1 / √2 = 0.0707 gives 0.2828. The band values checked
    // next are fixed fractions of it, such as 0.35 × 0.2828 = 0.099 for band 0.
    EXPECT_NEAR(same.input_level, 4.0f * 0.1f / std::sqrt(2.0f), 1e-3f);
    EXPECT_NEAR(same.input_spectrum[15], same.input_level * 0.99917f, 1e-4f);
    EXPECT_NEAR(same.input_spectrum[0], same.input_level * 0.35f, 1e-6f);

    const std::vector<float> silence(480, 0.0f);
    // With both levels zero a plain ratio would be undefined. The exact comparisons with zero
    // would also fail on NaN.
    const AudioMetrics quiet = compute_level_metrics(silence, silence, false);
    EXPECT_EQ(quiet.input_level, 0.0f);
    EXPECT_EQ(quiet.output_level, 0.0f);
    EXPECT_EQ(quiet.reduction_db, 0.0f);
    EXPECT_FALSE(quiet.vad_probability.has_value());

    const AudioMetrics halved = compute_level_metrics(x, sine(1000.0f, 0.05f), true);
    // Half the amplitude is 20·log10(2) = 6.0206 dB less. The spectrum shows a reduction as a
    // fraction of 40 dB, here about 0.15.
    EXPECT_NEAR(halved.reduction_db, 6.0206f, 1e-3f);
    EXPECT_NEAR(halved.reduction_spectrum[7], 6.0206f / 40.0f, 1e-4f);
}

TEST(BandMetrics, ZeroEnergiesShowEmptySpectraAndEnergiesMapToDecibels) {
    const std::vector<float> silence(960, 0.0f);
    const BandEnergies zero{};
    // The logarithm of a zero energy is minus infinity, so this case must end at zero for the
    // spectra and the reduction.
    const AudioMetrics m = compute_band_metrics(silence, silence, zero, zero, false, 2.0f);
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_EQ(m.input_spectrum[k], 0.0f);
        EXPECT_EQ(m.reduction_spectrum[k], 0.0f);
    }
    EXPECT_EQ(m.reduction_db, 0.0f);

    BandEnergies in{}, out{};
    in.fill(2e-4f);   // −40 dB a hop over two hops
    out.fill(2e-6f);  // −60 dB
    const AudioMetrics r = compute_band_metrics(silence, silence, in, out, true, 2.0f);
    // The energy is divided by the two hops first: 2e-4 becomes 1e-4, or −40 dB. Both expected
    // levels fit (dB + 80) / 80, giving 0.5 for −40 and 0.25 for −60. The reduction is 20 of 40
    // dB. The samples are silent, so these figures can only come from the energies.
    EXPECT_NEAR(r.input_spectrum[3], 0.5f, 1e-5f);
    EXPECT_NEAR(r.output_spectrum[3], 0.25f, 1e-5f);
    EXPECT_NEAR(r.reduction_spectrum[3], 0.5f, 1e-5f);
    EXPECT_NEAR(r.reduction_db, 20.0f, 1e-3f);
}

TEST(PassthroughMetrics, ShowTheToneInItsBandAndKeepOneHopOfHistory) {
    SpectrumAnalyzer analyzer;
    const auto tone = sine(1000.0f, 0.5f);  // bin 20, band 11
    // This call only fills the history. Without it the frame measured next would begin with
    // silence instead of the tone.
    compute_passthrough_metrics(analyzer, tone);
    const AudioMetrics m = compute_passthrough_metrics(analyzer, tone);
    EXPECT_EQ(m.input_spectrum, m.output_spectrum);
    EXPECT_EQ(m.reduction_db, 0.0f);
    std::size_t loudest = 0;
    for (std::size_t b = 1; b < 32; ++b) {
        if (m.input_spectrum[b] > m.input_spectrum[loudest]) loudest = b;
    }
    // Band 11 spans bins 18 to 21 and no other band holds bin 20, so the loudest band is
    // unambiguous.
    EXPECT_EQ(loudest, 11u);

    // A reset forgets the hop: the first frame after it sees silence before it, as the first did.
    SpectrumAnalyzer fresh;
    const AudioMetrics first = compute_passthrough_metrics(fresh, tone);
    analyzer.reset();
    EXPECT_EQ(compute_passthrough_metrics(analyzer, tone), first);
}

}  // namespace
}  // namespace ostrelle::audio::noise
