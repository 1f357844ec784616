/*
 * Compares the complex and real transforms with a double-precision sum taken straight from the
 * definition, then checks round trips and refused arguments. Seeds are fixed or derived from the
 * size, so a failing case can be repeated. Neither direction divides by the size, which is why the
 * round trips divide by 960 themselves. In the comparisons with the definition, the largest
 * deviation is judged relative to the largest expected value, so one limit serves all sizes.
 */
#include "audio/noise/fft/fft.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace ostrelle::audio::noise {
namespace {

// Sums all n × n products, with a negative exponent going forward and a positive one for the
// inverse, and applies no scaling in either direction.
std::vector<std::complex<double>> naive_dft(const std::vector<Complex>& x, bool inverse) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t t = 0; t < n; ++t) {
            // k * t is reduced modulo n first, because whole turns change nothing and a small
            // angle loses less precision. For n = 4 and k = t = 3 the product 9 becomes 1, a
            // quarter turn instead of nine.
            const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += std::complex<double>(x[t].re, x[t].im) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

// Both parts are drawn from [-1, 1), the real one first, since a braced list is evaluated left to
// right. The same size and seed give the same signal within one build.
std::vector<Complex> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<Complex> x(n);
    for (auto& c : x) c = {d(rng), d(rng)};
    return x;
}

// Every radix and their mixes, and the pipeline's 960.
class FftSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftSizes, MatchesTheDefinitionInBothDirections) {
    const std::size_t n = GetParam();
    Fft fft(n);
    for (bool inverse : {false, true}) {
        // Adding the flag to the seed gives the two directions different data: size 960 uses seeds
        // 960 and 961.
        const auto x = random_signal(n, static_cast<unsigned>(n) + inverse);
        const auto want = naive_dft(x, inverse);
        auto got = x;
        // The transform works in place, so it gets a copy. The reference was computed from x
        // beforehand.
        inverse ? fft.inverse(got) : fft.forward(got);
        double error = 0, scale = 0;
        for (std::size_t k = 0; k < n; ++k) {
            error = std::max(error, std::abs(std::complex<double>(got[k].re, got[k].im) - want[k]));
            scale = std::max(scale, std::abs(want[k]));
        }
        // The ratio makes the limit independent of how the sums grow with n. The scale is not zero
        // because the input is random.
        EXPECT_LT(error / scale, 2e-6) << "size " << n << (inverse ? " inverse" : " forward");
    }
}

// Size 1 is the identity. The mixed sizes include 45 = 3·3·5, 60 = 4·3·5 and 960 = 64·3·5.
INSTANTIATE_TEST_SUITE_P(Radices, FftSizes, ::testing::Values(1, 2, 3, 4, 5, 8, 12, 45, 60, 64, 100, 960));

TEST(Fft, InverseOfForwardIsTheInputTimesTheSize) {
    Fft fft(960);
    const auto x = random_signal(960, 7);
    auto y = x;
    fft.forward(y);
    fft.inverse(y);
    for (std::size_t i = 0; i < 960; ++i) {
        EXPECT_NEAR(y[i].re / 960.0f, x[i].re, 2e-6f);
        EXPECT_NEAR(y[i].im / 960.0f, x[i].im, 2e-6f);
    }
}

// 7 is a prime other than 2, 3 and 5, and 0 has no transform. 480 would be a valid size of its
// own, but the data must match the size the object was built for.
TEST(Fft, RefusesSizesWithOtherFactorsAndDataOfAnotherSize) {
    EXPECT_THROW(Fft(7), std::invalid_argument);
    EXPECT_THROW(Fft(0), std::invalid_argument);
    Fft fft(960);
    std::vector<Complex> short_data(480);
    EXPECT_THROW(fft.forward(short_data), std::invalid_argument);
}

// Real transforms against the complex definition: the forward one gives the lower half of the
// spectrum, the inverse one takes it and gives back the real signal of the whole (Hermitian) one.
class RealFftSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RealFftSizes, MatchesTheDefinitionInBothDirections) {
    const std::size_t n = GetParam();
    RealFft fft(n);
    ASSERT_EQ(fft.size(), n);
    // A real signal's upper bins are conjugates of the lower ones, so n / 2 + 1 bins hold
    // everything: 481 for 960.
    const std::size_t bins = n / 2 + 1;

    const auto random = random_signal(n, static_cast<unsigned>(n) * 3);
    std::vector<float> signal(n);
    std::vector<Complex> as_complex(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Only the real parts are used, once as a real signal and once with zero imaginary parts,
        // so both transforms see the same data.
        signal[i] = random[i].re;
        as_complex[i] = {random[i].re, 0.0f};
    }
    const auto want = naive_dft(as_complex, false);
    std::vector<Complex> spectrum(bins);
    fft.forward(signal, spectrum);
    double error = 0, scale = 0;
    for (std::size_t k = 0; k < bins; ++k) {
        error = std::max(error, std::abs(std::complex<double>(spectrum[k].re, spectrum[k].im) - want[k]));
        scale = std::max(scale, std::abs(want[k]));
    }
    EXPECT_LT(error / scale, 2e-6) << "size " << n << " forward";

    // A spectrum of random lower bins, made whole by conjugation; the imaginary parts of the first
    // and last bin would make the signal complex and must be ignored.
    auto lower = random_signal(bins, static_cast<unsigned>(n) * 5);
    std::vector<Complex> whole(n);
    for (std::size_t k = 0; k < bins; ++k) whole[k] = lower[k];
    whole[0].im = 0.0f;
    whole[n / 2].im = 0.0f;
    // Bin n - k is the conjugate of bin k. For n = 6 the four lower bins leave 5 and 4 to fill
    // from 1 and 2, while 0 and 3 are their own mirrors. For n = 2 the loop has nothing to do.
    for (std::size_t k = 1; k < n / 2; ++k) whole[n - k] = conj(lower[k]);
    const auto want_signal = naive_dft(whole, true);
    std::vector<float> got(n);
    // lower still has its random imaginary parts in the first and last bin; only whole had them
    // cleared. Using them would make the result differ from the reference.
    fft.inverse(lower, got);
    error = scale = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // This checks the reference, not the transform: an imaginary part above rounding would
        // mean that whole was not Hermitian.
        EXPECT_LT(std::abs(want_signal[i].imag()), 1e-9 * static_cast<double>(n) + 1e-3);
        error = std::max(error, std::abs(static_cast<double>(got[i]) - want_signal[i].real()));
        scale = std::max(scale, std::abs(want_signal[i]));
    }
    EXPECT_LT(error / scale, 2e-6) << "size " << n << " inverse";
}

// All sizes are even, as RealFft requires. Halved, they include 1, 3, 5 and 45, so odd lengths are
// covered as well.
INSTANTIATE_TEST_SUITE_P(Sizes, RealFftSizes, ::testing::Values(2, 4, 6, 10, 16, 24, 90, 120, 960));

TEST(RealFft, InverseOfForwardIsTheInputTimesTheSize) {
    RealFft fft(960);
    const auto random = random_signal(960, 11);
    std::vector<float> x(960), y(960);
    for (std::size_t i = 0; i < 960; ++i) x[i] = random[i].re;
    std::vector<Complex> spectrum(481);
    fft.forward(x, spectrum);
    fft.inverse(spectrum, y);
    for (std::size_t i = 0; i < 960; ++i) EXPECT_NEAR(y[i] / 960.0f, x[i], 2e-6f);
}

// 15 has allowed factors but is odd, and 14 is even but contains 7, so each tests one rule. In the
// calls below exactly one of the two buffers has the wrong length.
TEST(RealFft, RefusesOddSizesOtherFactorsAndDataOfAnotherSize) {
    EXPECT_THROW(RealFft(0), std::invalid_argument);
    EXPECT_THROW(RealFft(15), std::invalid_argument);
    EXPECT_THROW(RealFft(14), std::invalid_argument);
    RealFft fft(960);
    std::vector<float> signal(960), short_signal(480);
    std::vector<Complex> spectrum(481), long_spectrum(960);
    EXPECT_THROW(fft.forward(short_signal, spectrum), std::invalid_argument);
    EXPECT_THROW(fft.forward(signal, long_spectrum), std::invalid_argument);
    EXPECT_THROW(fft.inverse(long_spectrum, signal), std::invalid_argument);
    EXPECT_THROW(fft.inverse(spectrum, short_signal), std::invalid_argument);
}

}  // namespace
}  // namespace ostrelle::audio::noise
