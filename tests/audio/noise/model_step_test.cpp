/*
 * Drives the noise step hop by hop over fake sessions and compares its output with values worked
 * out from the script. Hops are taken in pairs: the second hop of a pair completes it and may run
 * the model, while each call returns the input of six hops earlier. Most expectations below follow
 * from that timing, so call numbers count from a fresh or reset runtime. The runtime carries
 * history, smoothing and recurrent state between calls, so hops must be fed in order.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/fake_session.h"
#include "audio/noise/filterbank/erb_filterbank.h"
#include "audio/noise/signals.h"
#include "logging/log.h"

namespace ostrelle::audio::noise {
namespace {

using testing::FakeRuntime;
using testing::make_fake_runtime;

// Six hops of 480 samples.
constexpr std::size_t kDelay = 2880;

// Runs whole hops of `input` through the step; every call must succeed.
std::vector<float> run(NoiseModelRuntime& r, const std::vector<float>& input, bool enhance = false) {
    std::vector<float> out(input.size());
    // A trailing part shorter than a hop is not fed, and its output stays zero. Repeated calls on
    // one runtime continue the same stream.
    for (std::size_t i = 0; i + kHop <= input.size(); i += kHop) {
        auto status = run_noise_model(r, std::span(input).subspan(i, kHop), std::span(out).subspan(i, kHop), enhance,
                                      false, false, nullptr);
        // The streamed operands are evaluated only when the check fails, so error() is not read
        // from a successful status.
        EXPECT_TRUE(status) << "hop " << i / kHop << ": " << status.error().message();
    }
    return out;
}

// Returns the largest difference between out[n] and in[n - delay], starting at sample `from`.
// Where the source index falls outside the input, silence is expected.
float max_delay_error(const std::vector<float>& in, const std::vector<float>& out, std::ptrdiff_t delay,
                      std::size_t from) {
    float worst = 0.0f;
    for (std::size_t n = from; n < out.size(); ++n) {
        // Signed arithmetic is needed because early samples point before the input: n = 0 with a
        // delay of 2880 gives −2880, which unsigned values would wrap.
        const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(n) - delay;
        const float want = src >= 0 && src < static_cast<std::ptrdiff_t>(in.size()) ? in[static_cast<std::size_t>(src)] : 0.0f;
        worst = std::max(worst, std::abs(out[n] - want));
    }
    return worst;
}

// Each length is checked with the other one correct. The last two checks show that a refused call
// neither starts a pair nor counts as a hop, so the caller can go on with a valid hop.
TEST(ModelStep, ShortHopsFailWithoutTouchingTheRuntime) {
    FakeRuntime f = make_fake_runtime(false);
    std::vector<float> hop(kHop, 0.5f), out(kHop), short_hop(479);
    auto bad_in = run_noise_model(*f.runtime, short_hop, out, false, false, false, nullptr);
    ASSERT_FALSE(bad_in);
    EXPECT_EQ(bad_in.error().message(), "input hop has 479 samples, expected 480");
    auto bad_out = run_noise_model(*f.runtime, hop, short_hop, false, false, false, nullptr);
    ASSERT_FALSE(bad_out);
    EXPECT_EQ(bad_out.error().message(), "output hop has 479 samples, expected 480");
    EXPECT_FALSE(f.runtime->pair_pending());
    EXPECT_EQ(f.runtime->hop_counter(), 0);
}

TEST(ModelStep, WithoutEnhancementTheInputComesBackExactlySixHopsLater) {
    FakeRuntime f = make_fake_runtime(false);
    f.noise->mask = 0.0f;  // would silence everything if it were applied
    f.noise->coef_re = 0.0f;
    const auto in = testing::noise(0.5f, 40 * kHop, 3);
    const auto out = run(*f.runtime, in, false);
    // Exact zeros for the first five hops. The final check starts at sample 0 and so covers the
    // sixth as well, since every index below kDelay expects silence.
    for (std::size_t n = 0; n < 5 * kHop; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    // Not even rounding: the hops leave as they came.
    for (std::size_t n = kDelay; n < out.size(); ++n) ASSERT_EQ(out[n], in[n - kDelay]) << n;
    EXPECT_EQ(max_delay_error(in, out, kDelay, 0), 0.0f);
}

// Enhancement (here: half the level) switched off at hop 20: the hop made of the last enhanced
// frame and the first plain one fades between the two, every later hop is the input exactly.
TEST(ModelStep, SwitchingEnhancementOffFadesOverOneHopThenPassesTheInputExactly) {
    FakeRuntime f = make_fake_runtime(false);
    // Both values are needed for an even half: the coefficient acts on the low bins, the mask on
    // those above.
    f.noise->mask = 0.5f;
    f.noise->coef_re = 0.5f;
    const auto in = testing::tone(440.0f, 0.5f, 40 * kHop);
    std::vector<float> out(in.size());
    for (std::size_t h = 0; h < 40; ++h) {
        ASSERT_TRUE(run_noise_model(*f.runtime, std::span(in).subspan(h * kHop, kHop), std::span(out).subspan(h * kHop, kHop),
                                    h < 20, false, false, nullptr));
    }
    // Hop 8 returns input hop 2, by which time the start-up is over.
    for (std::size_t h = 8; h < 40; ++h) {
        for (std::size_t n = h * kHop; n < (h + 1) * kHop; ++n) {
            const float x = in[n - kDelay];
            // The pair of calls 20 and 21 handles target frames 16 and 17. Call 20 still returns
            // input hop 14, made of the enhanced frames 14 and 15. Call 21 returns input hop 15,
            // where enhanced frame 15 overlaps plain frame 16.
            if (h <= 20) {
                ASSERT_NEAR(out[n], 0.5f * x, 1e-4f) << "enhanced hop " << h << " sample " << n;
            } else if (h == 20 + 1) {
                // Only bounds are checked here, which leaves the shape of the fade open: each
                // sample lies between half and full level.
                ASSERT_GE(std::abs(out[n]), 0.5f * std::abs(x) - 1e-4f) << n;
                ASSERT_LE(std::abs(out[n]), std::abs(x) + 1e-4f) << n;
            } else {
                ASSERT_EQ(out[n], x) << "plain hop " << h << " sample " << n;
            }
        }
    }
    // Neither end of the fade is a step.
    const std::size_t fade = (20 + 1) * kHop;
    // The first sample must be near half level and the last near full level, so the fade joins the
    // hops on either side.
    EXPECT_LT(std::abs(out[fade] - 0.5f * in[fade - kDelay]), 0.01f);
    EXPECT_LT(std::abs(out[fade + kHop - 1] - in[fade + kHop - 1 - kDelay]), 0.01f);
}

TEST(ModelStep, TheFirstTwoPairsNeverRunTheModel) {
    FakeRuntime f = make_fake_runtime(true);
    f.runtime->set_vad_enabled(true);
    run(*f.runtime, std::vector<float>(4 * kHop, 0.1f));
    // Four hops are two complete pairs and give no run. The next two, fed to the same runtime,
    // complete the third pair and give the first run of both sessions.
    EXPECT_EQ(f.noise_session->runs, 0);
    EXPECT_EQ(f.vad_session->runs, 0);
    run(*f.runtime, std::vector<float>(2 * kHop, 0.1f));
    EXPECT_EQ(f.noise_session->runs, 1);
    EXPECT_EQ(f.vad_session->runs, 1);
}

// Both feature normalisations smooth with the f32 whose bits are 0x3F7D73E8, the value the model
// was trained with; one unit in the last place off already shows in the features it is given.
// Silence makes every band's level a known constant, so the expected features follow from the
// smoothing alone.
TEST(ModelStep, FeaturesAreNormalisedWithTheModelsSmoothing) {
    const float alpha = std::bit_cast<float>(std::uint32_t{0x3F7D73E8});
    // Computed in float, like the smoothing itself, because the comparison below is by bits.
    const float one_minus_alpha = 1.0f - alpha;
    FakeRuntime f = make_fake_runtime(false);
    // Six hops give exactly one run, so last_inputs holds the features of hops 4 and 5.
    run(*f.runtime, std::vector<float>(6 * kHop, 0.0f));
    ASSERT_EQ(f.noise_session->runs, 1);
    const std::vector<float>& features = f.noise_session->last_inputs.at(FeatErb);
    ASSERT_EQ(features.size(), 2 * kErbBands);

    const ErbFilterbank filterbank = build_erb_filterbank();
    const std::array<float, kBins> power{};
    for (std::size_t b = 0; b < kErbBands; ++b) {
        const BandList& band = filterbank.bands[b];
        // Zero power leaves only the 1e-10 term, which puts the level at about −100 dB.
        const float db = band.empty() ? -100.0f : 10.0f * std::log10(band_energy(band, power.data()) + 1e-10f);
        // The running mean starts at −60 dB for band 0 and falls evenly to −90 dB for band 31.
        float norm = -60.0f - 30.0f * static_cast<float>(b) / 31.0f;
        for (std::size_t hop = 0; hop < 6; ++hop) {
            // The mean moves on all six hops, including the four before the model gets any
            // features. In band 0 five updates take it from −60 to about −61.95, so the feature
            // for hop 4 is (−100 + 61.95) / 40, about −0.951.
            norm = norm * alpha + db * one_minus_alpha;
            if (hop >= 4) {
                const float want = (db - norm) / 40.0f;
                // Comparing bits catches a difference of one unit in the last place, which
                // EXPECT_FLOAT_EQ would let pass. Hop 4 is the first row of the features, hop 5
                // the second.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(features[(hop - 4) * kErbBands + b]),
                          std::bit_cast<std::uint32_t>(want))
                    << "band " << b << ", hop " << hop << ": " << features[(hop - 4) * kErbBands + b] << " != " << want;
            }
        }
    }
}

TEST(ModelStep, TheEnhancementFlagOfAPairIsTheOneOfItsFirstHop) {
    FakeRuntime f = make_fake_runtime(false);
    // With mask and coefficient at zero, a pair that took its flag from the second hop would come
    // out silent instead of delayed.
    f.noise->mask = 0.0f;
    f.noise->coef_re = 0.0f;
    const auto in = testing::tone(1000.0f, 0.5f, 30 * kHop);
    std::vector<float> out(in.size());
    for (std::size_t h = 0; h < 30; ++h) {
        const bool enhance = h % 2 == 1;  // the second hop of every pair asks for enhancement
        ASSERT_TRUE(run_noise_model(*f.runtime, std::span(in).subspan(h * kHop, kHop), std::span(out).subspan(h * kHop, kHop),
                                    enhance, false, false, nullptr));
    }
    EXPECT_LT(max_delay_error(in, out, kDelay, 6 * kHop), 1e-5f);
}

// One coefficient on one deep-filter tap for the bins below 96, the band mask zero above: a
// 1 kHz tone (bin 20, entirely below bin 96) comes out shifted by the tap's hop or phase.
struct TapCase {
    const char* what;
    std::size_t tap;
    float re, im;
    // Tap 2 is the target hop, so each tap above it shortens the delay by one hop and each tap
    // below lengthens it: tap 3 gives 2400 samples and tap 0 gives 3840.
    std::ptrdiff_t delay;  // samples
    float gain;
};

// Runs one case per tap or coefficient.
class SingleTap : public ::testing::TestWithParam<TapCase> {};

TEST_P(SingleTap, ShiftsTheLowBinsByItsHop) {
    const TapCase c = GetParam();
    FakeRuntime f = make_fake_runtime(false);
    // The tone lies wholly in the deep-filtered bins, so a zero mask removes nothing from it and
    // keeps any other path from adding to the output.
    f.noise->mask = 0.0f;
    f.noise->tap = c.tap;
    f.noise->coef_re = c.re;
    f.noise->coef_im = c.im;
    const auto in = testing::tone(1000.0f, 0.5f, 40 * kHop);
    const auto out = run(*f.runtime, in, true);
    std::vector<float> want(in.size());
    // The gain is applied to the reference first, so that only the shift remains to be compared.
    for (std::size_t n = 0; n < in.size(); ++n) want[n] = c.gain * in[n];
    // From hop 12 on every tap's history exists.
    EXPECT_LT(max_delay_error(want, out, c.delay, 12 * kHop), 2e-4f) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    DeepFilter, SingleTap,
    ::testing::Values(TapCase{"tap 2 multiplies the target hop", 2, 1.0f, 0.0f, kDelay, 1.0f},
                      TapCase{"tap 3 takes the next hop", 3, 1.0f, 0.0f, kDelay - kHop, 1.0f},
                      TapCase{"tap 0 takes the hop two before", 0, 1.0f, 0.0f, kDelay + 2 * kHop, 1.0f},
                      TapCase{"a real coefficient scales", 2, 0.5f, 0.0f, kDelay, 0.5f},
                      // ×i advances every positive frequency by a quarter period (12 samples at 1 kHz).
                      TapCase{"an imaginary coefficient turns the phase", 2, 0.0f, 1.0f, kDelay - 12, 1.0f},
                      TapCase{"a zero coefficient silences the low bins", 2, 0.0f, 0.0f, kDelay, 0.0f}));

TEST(ModelStep, MissingHistoryContributesSilence) {
    // Tap 0 of targets 0 and 1 reaches hops −2 and −1, never analysed: their part is zero, so the
    // hops rebuilt from those targets alone (the first seven returned) are exactly silent.
    FakeRuntime f = make_fake_runtime(false);
    // The coefficient keeps its scripted default of one, so the silence checked below comes from
    // the absent history.
    f.noise->mask = 0.0f;
    f.noise->tap = 0;
    const auto in = testing::tone(1000.0f, 0.5f, 12 * kHop);
    const auto out = run(*f.runtime, in, true);
    for (std::size_t n = 0; n < 7 * kHop; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    // Call 7 returns input hop 1, which also takes part of target frame 2. Tap 0 of that target
    // reaches frame 0, the first one analysed. The sample is taken from the middle of the hop.
    EXPECT_NE(out[7 * kHop + 240], 0.0f);
}

// Follows the loss of one pair through the overlap. Enhancement is off throughout, yet the model
// still runs, so its failure reaches the caller.
TEST(ModelStep, AFailedRunReturnsItsErrorThenOneSilentHopThenResumes) {
    FakeRuntime f = make_fake_runtime(false);
    const auto in = testing::tone(440.0f, 0.5f, 20 * kHop);
    std::vector<float> out(kHop);
    auto call = [&](std::size_t h) {
        return run_noise_model(*f.runtime, std::span(in).subspan(h * kHop, kHop), out, false, false, false, nullptr);
    };
    for (std::size_t h = 0; h < 8; ++h) ASSERT_TRUE(call(h));
    ASSERT_TRUE(call(8));
    // Call 8 was the first hop of a pair and did not run the model. Setting the failure here makes
    // call 9, which completes the pair, the one that fails.
    f.noise->fail_run = true;
    // A value the step would not produce, so an untouched buffer can be recognised.
    std::fill(out.begin(), out.end(), 7.0f);
    auto failed = call(9);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "fake run failed");
    EXPECT_EQ(out[0], 7.0f) << "a failing call leaves the output alone";
    f.noise->fail_run = false;
    // The failed pair held target frames 4 and 5. Call 10 returns input hop 4, which is built from
    // just those two, so nothing is left of it. Call 11 returns hop 5, where frame 6 supplies the
    // other half.
    ASSERT_TRUE(call(10));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    ASSERT_TRUE(call(11));
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
    // The lost pair's overlap is missing from hop 5; hop 6, delivered by call 12, is whole again.
    ASSERT_TRUE(call(12));
    for (std::size_t n = 0; n < kHop; ++n) ASSERT_NEAR(out[n], in[6 * kHop + n], 1e-5f);
}

// Output faults of the model and the error each gives.
struct OutputFault {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It runs
    // before the first hop.
    void (*arrange)(FakeRuntime&);
    const char* message;
};

class ModelOutputFaults : public ::testing::TestWithParam<OutputFault> {};

// The fault is set from the start, but five calls succeed because the model's outputs are first
// read on the sixth.
TEST_P(ModelOutputFaults, FailTheCallWithTheirText) {
    FakeRuntime f = make_fake_runtime(false);
    GetParam().arrange(f);
    std::vector<float> hop(kHop, 0.1f), out(kHop);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_noise_model(*f.runtime, hop, out, true, false, false, nullptr));
    auto status = run_noise_model(*f.runtime, hop, out, true, false, false, nullptr);
    ASSERT_FALSE(status) << GetParam().what;
    EXPECT_EQ(status.error().message(), GetParam().message);
}

// Outputs are numbered as requested: mask 0, coefficients 1, then the states from 2, so unreadable
// = 4 is the third state, while bad_state counts the states alone. An unreadable state is reported
// by its output name, one of the wrong length by its state name.
INSTANTIATE_TEST_SUITE_P(
    Contract, ModelOutputFaults,
    ::testing::Values(
        OutputFault{"mask unreadable", [](FakeRuntime& f) { f.noise_session->unreadable = 0; }, "Failed to extract erb_mask tensor"},
        OutputFault{"coefficients unreadable", [](FakeRuntime& f) { f.noise_session->unreadable = 1; },
                    "Failed to extract coefficient tensor"},
        OutputFault{"state unreadable", [](FakeRuntime& f) { f.noise_session->unreadable = 4; },
                    "Failed to extract new_h_df tensor"},
        OutputFault{"mask too long", [](FakeRuntime& f) { f.noise->mask_values = 65; }, "erb_mask expected 64 floats, got 65"},
        OutputFault{"coefficients too short", [](FakeRuntime& f) { f.noise->coef_values = 2000; },
                    "df_coefs expected 2688 floats, got 2000"},
        OutputFault{"state too short", [](FakeRuntime& f) { f.noise->bad_state = 5; },
                    "state hist_df_convp expected 30720 floats, got 30719"}));

TEST(ModelStep, MetricsAskedOnTheFirstHopOnlyArriveAtTheEndOfThePair) {
    FakeRuntime f = make_fake_runtime(false);
    f.noise->mask = 0.5f;
    f.noise->coef_re = 0.5f;
    const auto in = testing::noise(0.3f, 12 * kHop, 5);
    std::vector<float> out(kHop);
    for (std::size_t h = 0; h < 10; ++h) {
        ASSERT_TRUE(run_noise_model(*f.runtime, std::span(in).subspan(h * kHop, kHop), out, true, false, false, nullptr));
    }
    // Ten hops without a request leave the metrics at their default.
    EXPECT_FALSE(f.runtime->latest_metrics().in_use);
    // Hop 10 opens a pair, and this call alone asks for metrics. The request must be remembered
    // until hop 11 completes the pair, though that call does not repeat it.
    ASSERT_TRUE(run_noise_model(*f.runtime, std::span(in).subspan(10 * kHop, kHop), out, true, true, true, nullptr));
    EXPECT_FALSE(f.runtime->latest_metrics().in_use) << "the pair is not complete yet";
    ASSERT_TRUE(run_noise_model(*f.runtime, std::span(in).subspan(11 * kHop, kHop), out, true, false, false, nullptr));
    const AudioMetrics& m = f.runtime->latest_metrics();
    EXPECT_TRUE(m.in_use);
    EXPECT_TRUE(m.active);
    // Every gain is one half: 6 dB less in every band.
    EXPECT_NEAR(m.reduction_db, 6.0206f, 0.01f);
    EXPECT_NEAR(m.reduction_spectrum[20], 6.0206f / 40.0f, 0.001f);
    // This runtime has no sidecar, so both voice fields must stay empty instead of showing a
    // default.
    EXPECT_FALSE(m.vad_probability.has_value());
    EXPECT_FALSE(m.vad_gate_open.has_value());
}

TEST(ModelStep, TheSidecarRunsOnlyWhileObservedOrGated) {
    FakeRuntime f = make_fake_runtime(true);
    f.vad->logits = {2.0f, -2.0f};
    std::vector<float> hop(kHop, 0.1f), out(kHop);
    // Ten hops complete several model pairs, and metrics are asked for each time. That alone must
    // not start the sidecar.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_noise_model(*f.runtime, hop, out, true, true, false, nullptr));
    EXPECT_EQ(f.vad_session->runs, 0);
    EXPECT_FALSE(f.runtime->latest_metrics().vad_probability.has_value());

    f.runtime->set_vad_enabled(true);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_noise_model(*f.runtime, hop, out, true, true, false, nullptr));
    EXPECT_EQ(f.vad_session->runs, 1);
    ASSERT_TRUE(f.runtime->latest_metrics().vad_probability.has_value());
    // The published probability is the one of the pair's second hop: a logit of −2 gives about
    // 0.119. The first hop's logit of 2, about 0.881, is read from `hops` below.
    EXPECT_NEAR(*f.runtime->latest_metrics().vad_probability, 1.0f / (1.0f + std::exp(2.0f)), 1e-6f);
    ASSERT_TRUE(f.runtime->vad_probabilities().hops.has_value());
    EXPECT_NEAR((*f.runtime->vad_probabilities().hops)[0], 1.0f / (1.0f + std::exp(-2.0f)), 1e-6f);
    // 0.25 is what the fake sidecar returns for its new state.
    EXPECT_FLOAT_EQ(f.runtime->sidecar()->h_vad[0], 0.25f) << "the new state is kept";
}

TEST(ModelStep, AFailingSidecarIsLoggedThreeTimesAndOpensTheGate) {
    logging::LogCapture log;
    FakeRuntime f = make_fake_runtime(true);
    // Configuring the gate is enough to make the sidecar run; set_vad_enabled is not called here.
    f.runtime->configure_voice_gate(GateConfig{0.5f, 0});
    // A logit of −5 is a probability of about 0.007, far below the threshold of 0.5, so the gate
    // closes.
    f.vad->logits = {-5.0f, -5.0f};
    std::vector<float> hop(kHop, 0.1f), out(kHop);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(run_noise_model(*f.runtime, hop, out, false, false, false, nullptr));
    EXPECT_EQ(f.runtime->gate().mode, GateMode::Closed);
    f.vad->logits = {0.0f, 0.0f, 0.0f};  // three values: the step fails
    // Ten more hops complete five pairs, so the sidecar fails five times while only three warnings
    // are expected.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(run_noise_model(*f.runtime, hop, out, false, false, false, nullptr)) << "a VAD failure never fails the step";
    }
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle::audio::noise", "VAD inference failed (non-fatal)"), 3u);
    // The gate was closed before the failures. Leaving it so would mute the output with no
    // probability left to reopen it.
    EXPECT_EQ(f.runtime->gate().mode, GateMode::Open);
    EXPECT_FALSE(f.runtime->vad_probabilities().latest.has_value());
}

TEST(ModelStep, OffersOneModelFrameAPairOnlyFromTheCallThatCompletesIt) {
    FakeRuntime f = make_fake_runtime(true);
    f.runtime->configure_voice_gate(GateConfig{0.5f, 300});
    // A logit of 3 is a probability of about 0.953, above the threshold of 0.5, so the gate is
    // expected to be open in each frame.
    f.vad->logits = {3.0f, 3.0f};
    auto [sender, receiver] = visualization::make_visualization_slot();
    const auto in = testing::tone(1000.0f, 0.5f, 12 * kHop);
    std::vector<float> out(kHop);
    for (std::size_t h = 0; h < 12; ++h) {
        ASSERT_TRUE(run_noise_model(*f.runtime, std::span(in).subspan(h * kHop, kHop), out, true, false, false, &sender));
        // The slot is emptied after each hop, so a frame found here was offered by this very call.
        auto frame = receiver.try_recv();
        // True for hops 5, 7, 9 and 11. Hops 1 and 3 also complete pairs, but without a model run.
        const bool completes_model_pair = h % 2 == 1 && h >= 5;
        ASSERT_EQ(frame.has_value(), completes_model_pair) << "hop " << h;
        if (!frame) continue;
        // std::get throws if the frame is of another kind, which fails the test.
        const auto& model = std::get<visualization::ModelVisualizationFrame>(*frame);
        EXPECT_TRUE(model.active);
        EXPECT_EQ(model.gate_open, std::optional<bool>(true));
        ASSERT_TRUE(model.vad_probability.has_value());
        EXPECT_NEAR(*model.vad_probability, 1.0f / (1.0f + std::exp(-3.0f)), 1e-6f);
        // The frame joins two moments: the samples are those of the current call, the spectrum
        // belongs to an older target hop.
        EXPECT_EQ(model.input[0], in[h * kHop]) << "the newest input hop";
        // The target hop h − 5 of a 1 kHz tone has its energy in bin 20.
        EXPECT_GT(norm(model.spectrum[20]), 100.0f * norm(model.spectrum[100]));
    }
}

TEST(ModelStep, ResetReturnsToAFreshStream) {
    FakeRuntime fresh = make_fake_runtime(true);
    FakeRuntime used = make_fake_runtime(true);
    used.runtime->set_vad_enabled(true);
    fresh.runtime->set_vad_enabled(true);
    // Fifteen hops leave a pair half full, so the reset must also drop the waiting hop. If it
    // stayed, the pairs of the next run would be shifted by one hop.
    run(*used.runtime, testing::noise(0.4f, 15 * kHop, 9), true);
    used.runtime->reset_stream();
    const auto in = testing::tone(300.0f, 0.3f, 20 * kHop);
    // The outputs must match exactly, so a remainder of history, smoothing or overlap from the
    // noise would show.
    EXPECT_EQ(run(*used.runtime, in, true), run(*fresh.runtime, in, true));
    EXPECT_EQ(used.runtime->sidecar()->h_vad, fresh.runtime->sidecar()->h_vad);
}

}  // namespace
}  // namespace ostrelle::audio::noise
