// The feedback clips as files and as sounds: the header layout, the two tones and where they step,
// their harmonics, loudness and silent end. Runs in both builds, so the byte check below also
// shows that the Windows build holds the same clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "sound_feedback/feedback_clips.h"

namespace ostrelle::sound_feedback {
namespace {

using Clip = std::span<const std::uint8_t, kClipBytes>;

std::uint32_t u16_at(Clip clip, std::size_t at) {
    return static_cast<std::uint32_t>(clip[at] | clip[at + 1] << 8);
}
std::uint32_t u32_at(Clip clip, std::size_t at) {
    return u16_at(clip, at) | u16_at(clip, at + 2) << 16;
}
std::string tag_at(Clip clip, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(clip.data() + at), 4);
}

std::vector<double> samples_of(Clip clip) {
    std::vector<double> out(kClipSamples);
    for (std::size_t n = 0; n < kClipSamples; ++n) {
        out[n] = static_cast<std::int16_t>(u16_at(clip, kClipHeaderBytes + 2 * n)) / 32768.0;
    }
    return out;
}

// The power of one frequency over [begin, end), Hann-windowed and normalised by the window's length.
double power_at(const std::vector<double>& x, std::size_t begin, std::size_t end, double hz) {
    const double w = 2 * std::numbers::pi * hz / kClipSampleRate;
    const std::size_t length = end - begin;
    double re = 0;
    double im = 0;
    for (std::size_t n = 0; n < length; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length));
        re += x[begin + n] * hann * std::cos(w * static_cast<double>(n));
        im += x[begin + n] * hann * std::sin(w * static_cast<double>(n));
    }
    return (re * re + im * im) / static_cast<double>(length * length);
}

// The strongest frequency between 40 and 1,000 Hz, in 1 Hz steps.
double strongest_hz(const std::vector<double>& x, std::size_t begin, std::size_t end) {
    double best_hz = 0;
    double best = -1;
    for (double hz = 40; hz <= 1000; hz += 1) {
        const double p = power_at(x, begin, end, hz);
        if (p > best) {
            best = p;
            best_hz = hz;
        }
    }
    return best_hz;
}

double rms(const std::vector<double>& x, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t n = begin; n < end; ++n) sum += x[n] * x[n];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

struct ClipCase {
    const char* name;
    Clip (*clip)();
    double first_hz;
    double second_hz;
};

class FeedbackClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(FeedbackClip, HeaderIsThePlainPcmLayout) {
    const Clip clip = GetParam().clip();
    EXPECT_EQ(tag_at(clip, 0), "RIFF");
    EXPECT_EQ(u32_at(clip, 4), 14'036u);
    EXPECT_EQ(tag_at(clip, 8), "WAVE");
    EXPECT_EQ(tag_at(clip, 12), "fmt ");
    EXPECT_EQ(u32_at(clip, 16), 16u);
    EXPECT_EQ(u16_at(clip, 20), 1u);
    EXPECT_EQ(u16_at(clip, 22), 1u);
    EXPECT_EQ(u32_at(clip, 24), 44'100u);
    EXPECT_EQ(u32_at(clip, 28), 88'200u);
    EXPECT_EQ(u16_at(clip, 32), 2u);
    EXPECT_EQ(u16_at(clip, 34), 16u);
    EXPECT_EQ(tag_at(clip, 36), "data");
    EXPECT_EQ(u32_at(clip, 40), 14'000u);
    EXPECT_EQ(clip.size(), 14'044u);
}

TEST_P(FeedbackClip, TwoTonesSteppingAt54Milliseconds) {
    const auto& c = GetParam();
    const auto x = samples_of(c.clip());
    const std::size_t step = 54 * 441 / 10;  // 2,381
    EXPECT_NEAR(strongest_hz(x, 150, step), c.first_hz, c.first_hz * 0.05);
    EXPECT_NEAR(strongest_hz(x, step, 6'500), c.second_hz, c.second_hz * 0.05);

    // The first fundamental sounds up to the step and not after it (the second tone has no
    // partial there): 20 ms on either side, as a share of the window's power (a pure tone would
    // give 1/8 with this window; the harmonics take a third of the power).
    const std::size_t window = 882;
    const double before = power_at(x, step - window, step, c.first_hz) / std::pow(rms(x, step - window, step), 2);
    const double after = power_at(x, step, step + window, c.first_hz) / std::pow(rms(x, step, step + window), 2);
    EXPECT_GT(before, 0.06) << "before the step";
    EXPECT_LT(after, before / 20) << "after the step: " << after;
}

TEST_P(FeedbackClip, RichInHarmonics) {
    const auto& c = GetParam();
    const auto x = samples_of(c.clip());
    const std::size_t step = 2'381;
    for (const auto& [begin, end, hz] : {std::tuple{std::size_t{150}, step, c.first_hz},
                                         std::tuple{step, std::size_t{6'500}, c.second_hz}}) {
        const double fundamental = power_at(x, begin, end, hz);
        for (int k = 2; k <= 4; ++k) {
            EXPECT_GT(power_at(x, begin, end, hz * k), fundamental * 0.02) << hz << " Hz, harmonic " << k;
        }
        // Between the partials there is little.
        EXPECT_LT(power_at(x, begin, end, hz * 1.5), fundamental * 0.01) << hz << " Hz";
    }
}

TEST_P(FeedbackClip, PeakAThirdOfFullScaleAndSilentAtTheEnd) {
    const auto x = samples_of(GetParam().clip());
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 1.0 / 3.0, 0.02);

    // The last 4 ms are silent and the sound fades into them.
    EXPECT_TRUE(std::all_of(x.end() - 176, x.end(), [](double v) { return v == 0; }));
    EXPECT_LT(rms(x, kClipSamples - 176 - 441, kClipSamples - 176), rms(x, 150, 1'032) / 10);
    // It starts from silence too.
    EXPECT_EQ(x[0], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Clips, FeedbackClip,
                         ::testing::Values(ClipCase{"unmuted", unmuted_clip, 200, 400},
                                           ClipCase{"muted", muted_clip, 100, 200}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

std::uint64_t fnv1a(Clip clip) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::uint8_t byte : clip) hash = (hash ^ byte) * 0x100000001b3u;
    return hash;
}

// The hashes of the clips as the Linux build computes them; this test runs in the Windows build
// too, so a difference between the compilers' synthesis shows here.
TEST(FeedbackClips, BothBuildsHoldTheSameBytes) {
    EXPECT_EQ(fnv1a(unmuted_clip()), 83693665043770506u);
    EXPECT_EQ(fnv1a(muted_clip()), 9852974008404484241u);
    EXPECT_NE(std::memcmp(unmuted_clip().data(), muted_clip().data(), kClipBytes), 0);
}

}  // namespace
}  // namespace ostrelle::sound_feedback
