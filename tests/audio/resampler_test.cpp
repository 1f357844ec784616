// The resampler: its fixed parameters per rate, the count of samples per call and over time, the
// passband level, the stopband, and the conversion at its output.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace ostrelle::audio {
namespace {

// The amplitude is a fraction of full scale: 0.5 peaks at 16384, as 16383.5 is rounded away from
// zero. The phase comes from the index, so no error builds up over long signals.
std::vector<std::int16_t> sine(std::uint32_t rate, double frequency, double amplitude, std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * i / rate)));
    }
    return out;
}

// Skips the samples before from, where the filter is still filling. from must be below the size,
// as equal values would divide 0 by 0.
double rms(const std::vector<std::int16_t>& s, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(s.size() - from));
}

// Feeds whole chunks only. A shorter tail is left out because resample_block would pad it with
// zeros and disturb the measured level.
std::vector<std::int16_t> run(Resampler& r, const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at + r.input_chunk() <= in.size(); at += r.input_chunk()) {
        auto block = r.resample_block(std::span(in).subspan(at, r.input_chunk()));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

TEST(ResamplerTest, CreationByRate) {
    auto none = create_resampler(48000);
    ASSERT_TRUE(none);
    // 48000 is the output rate: creation succeeds but yields no resampler, which is distinct from
    // the error below.
    EXPECT_FALSE(none->has_value());
    // A chunk is rate / 100 in whole samples, so rates under 100 would give an empty chunk; 100 is
    // the lowest that works, with a chunk of 1.
    for (std::uint32_t rate : {0u, 1u, 99u}) {
        SCOPED_TRACE(rate);
        auto refused = create_resampler(rate);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Failed to create resampler");
    }
    struct Case {
        std::uint32_t rate;
        std::size_t chunk;
        double ratio;
        double cutoff;
    };
    // The ratio is 48000 / rate. The cutoff is 0.95, scaled by the ratio when the rate goes down:
    // 96000 gives 0.95 * 0.5 = 0.475. The chunk for 22050 is 220, the half sample being cut off.
    const Case cases[] = {
        {100, 1, 480.0, 0.95},           {8000, 80, 6.0, 0.95},      {16000, 160, 3.0, 0.95},
        {22050, 220, 2.1768707483, 0.95}, {44100, 441, 1.0884353741, 0.95}, {96000, 960, 0.5, 0.475},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto made = create_resampler(c.rate);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->has_value());
        const Resampler& r = **made;
        EXPECT_EQ(r.input_chunk(), c.chunk);
        EXPECT_NEAR(r.ratio(), c.ratio, 1e-9);
        EXPECT_NEAR(r.cutoff(), c.cutoff, 1e-12);
        // The capacity leaves ten samples of headroom: for 22050, 220 * 2.17687 + 10 = 488.9, so
        // 488.
        EXPECT_EQ(r.output_capacity(), static_cast<std::size_t>(std::floor(c.chunk * r.ratio() + 10.0)));
    }
}

TEST(ResamplerTest, EveryCallAfterTheFirstYieldsAboutOneFrameAndTheTotalKeeps48kHz) {
    struct Case {
        std::uint32_t rate;
        std::size_t per_call;
    };
    // 22050 expects 479 because its cut-off chunk yields only 220 * 2.17687 = 478.9 samples a
    // call.
    for (const Case c : {Case{44100, 480}, Case{96000, 480}, Case{8000, 480}, Case{22050, 479}}) {
        SCOPED_TRACE(c.rate);
        Resampler r(c.rate);
        const std::vector<std::int16_t> chunk(r.input_chunk(), 1000);
        const std::size_t first = r.resample_block(chunk).size();
        // The first call comes up short by the filter's look-ahead, which later calls do not make
        // up.
        EXPECT_LT(first, c.per_call - 1);
        std::uint64_t total = first;
        constexpr std::uint64_t kCalls = 10000;
        for (std::uint64_t call = 1; call < kCalls; ++call) {
            const std::size_t n = r.resample_block(chunk).size();
            // Single calls may differ by one sample either way; the total below proves that these
            // differences do not add up to a drift.
            ASSERT_LE(n, c.per_call + 1) << "call " << call;
            ASSERT_GE(n + 1, c.per_call) << "call " << call;
            total += n;
        }
        // The start-up delay is the 32 input samples the filter looks ahead, at the output rate.
        const double expected = static_cast<double>(kCalls * r.input_chunk()) * r.ratio() - 32.0 * r.ratio();
        // For 44100 this is 10000 * 441 * 1.08844 - 34.8, about 4799965 samples, and it may be off
        // by one at most.
        EXPECT_NEAR(static_cast<double>(total), expected, 1.0);
    }
}

TEST(ResamplerTest, A1kHzToneAtMinus6dBFSKeepsItsLevel) {
    for (std::uint32_t rate : {44100u, 96000u, 16000u}) {
        SCOPED_TRACE(rate);
        Resampler r(rate);
        const auto in = sine(rate, 1000.0, 0.5, rate * 2);
        const auto out = run(r, in);
        // Both levels leave out the first 100 ms: 4800 samples at the output's 48 kHz and rate /
        // 10 at the input.
        const double gain_db = 20.0 * std::log10(rms(out, 4800) / rms(in, rate / 10));
        EXPECT_NEAR(gain_db, 0.0, 0.05);
    }
}

// 30 kHz lies above 24 kHz, the highest frequency the output can carry, and unfiltered would fold
// back to 18 kHz. The level is measured over all frequencies, so a folded tone counts too. 60 dB
// down is a factor of 1000.
TEST(ResamplerTest, ThirtyKilohertzFromA96kHzDeviceIsAtLeast60dBDown) {
    Resampler r(96000);
    const auto in = sine(96000, 30000.0, 0.5, 96000);
    const auto out = run(r, in);
    const double gain_db = 20.0 * std::log10(rms(out, 4800) / rms(in, 9600));
    EXPECT_LE(gain_db, -60.0);
}

TEST(ResamplerTest, AShortBlockIsPaddedWithSilence) {
    Resampler shortened(44100);
    Resampler padded(44100);
    const auto tone = sine(44100, 440.0, 0.8, 441 * 4);
    std::vector<std::int16_t> hundred(tone.begin(), tone.begin() + 100);
    std::vector<std::int16_t> with_zeros = hundred;
    with_zeros.resize(441, 0);
    // The short block comes second, between two full ones: the first fills the filter's history,
    // and the third shows that both resamplers were left in the same state.
    for (int call = 0; call < 3; ++call) {
        const auto a = shortened.resample_block(call == 1 ? std::span<const std::int16_t>(hundred)
                                                          : std::span<const std::int16_t>(tone).subspan(0, 441));
        // Copied out before the next block is made, so the comparison does not depend on how long
        // the returned block stays valid.
        const std::vector<std::int16_t> got(a.begin(), a.end());
        const auto b = padded.resample_block(call == 1 ? std::span<const std::int16_t>(with_zeros)
                                                       : std::span<const std::int16_t>(tone).subspan(0, 441));
        EXPECT_EQ(got, std::vector<std::int16_t>(b.begin(), b.end())) << "call " << call;
    }
    // More than a chunk: the rest is ignored.
    Resampler longer(44100);
    Resampler exact(44100);
    // The tone holds four chunks (1764 samples), of which only the first 441 may count.
    const auto l = longer.resample_block(tone);
    const std::vector<std::int16_t> from_long(l.begin(), l.end());
    const auto e = exact.resample_block(std::span<const std::int16_t>(tone).subspan(0, 441));
    EXPECT_EQ(from_long, std::vector<std::int16_t>(e.begin(), e.end()));
}

// The scale is 32767 on both sides, so the lowest result is -32767, not -32768. Fractions are cut
// towards zero: 0.5 * 32767 = 16383.5 gives 16383, and its negative -16383. 1.02 would scale to
// about 33422, beyond 16 bits, so it is clamped first, and NaN becomes silence.
TEST(ResamplerTest, OutputConversionClampsAndTruncates) {
    const std::pair<float, std::int16_t> cases[] = {
        {1.02f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-1.5f, -32767}, {0.5f, 16383},
        {-0.5f, -16383}, {0.0f, 0},    {std::nanf(""), 0}, {32766.9f / 32767.0f, 32766},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(float_to_i16_truncating(in), out);
    }
}

}  // namespace
}  // namespace ostrelle::audio
