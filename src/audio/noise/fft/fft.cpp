#include "audio/noise/fft/fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ostrelle::audio::noise {

namespace {

// Radix 4 first: fewer stages and fewer multiplications than twos.
std::vector<std::size_t> factorise(std::size_t n) {
    std::vector<std::size_t> radices;
    if (n == 0) throw std::invalid_argument("FFT size must not be zero");
    for (std::size_t p : {4u, 2u, 3u, 5u}) {
        while (n % p == 0) {
            radices.push_back(p);
            n /= p;
        }
    }
    if (n != 1) throw std::invalid_argument("FFT size must be a product of 2, 3 and 5");
    return radices;
}

// Decimation in time: the last stage splits the input by its radix, so the input order is built
// by splitting from the last stage to the first.
void build_order(std::vector<std::size_t>& order, std::span<const std::size_t> radices, std::size_t offset,
                 std::size_t stride) {
    if (radices.empty()) {
        order.push_back(offset);
        return;
    }
    const std::size_t p = radices.back();
    for (std::size_t q = 0; q < p; ++q) build_order(order, radices.first(radices.size() - 1), offset + q * stride, stride * p);
}

// e^(−2πi·num/den), computed in double so every factor is the nearest float.
Complex unit(std::size_t num, std::size_t den) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(num) / static_cast<double>(den);
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Multiplies by −i (forward) or +i (inverse).
template <bool Inverse>
inline Complex rotate(Complex a) {
    if constexpr (Inverse) {
        return {-a.im, a.re};
    } else {
        return {a.im, -a.re};
    }
}

// Each butterfly takes its P inputs already multiplied by their twiddle factors.
template <bool Inverse>
inline void butterfly2(Complex* a) {
    const Complex x = a[0], y = a[1];
    a[0] = x + y;
    a[1] = x - y;
}

template <bool Inverse>
inline void butterfly4(Complex* a) {
    const Complex s0 = a[0] + a[2], d0 = a[0] - a[2];
    const Complex s1 = a[1] + a[3], d1 = rotate<Inverse>(a[1] - a[3]);
    a[0] = s0 + s1;
    a[2] = s0 - s1;
    a[1] = d0 + d1;
    a[3] = d0 - d1;
}

template <bool Inverse>
inline void butterfly3(Complex* a) {
    constexpr float kC = -0.5f;
    constexpr float s = Inverse ? 0.86602540378443865f : -0.86602540378443865f;  // sin(∓2π/3)
    const Complex t = a[1] + a[2];
    const Complex d = a[1] - a[2];
    const Complex m = {a[0].re + kC * t.re, a[0].im + kC * t.im};
    a[0] = a[0] + t;
    a[1] = {m.re - s * d.im, m.im + s * d.re};
    a[2] = {m.re + s * d.im, m.im - s * d.re};
}

template <bool Inverse>
inline void butterfly5(Complex* a) {
    constexpr float c1 = 0.30901699437494742f, c2 = -0.80901699437494742f;  // cos(2π/5), cos(4π/5)
    constexpr float s1 = Inverse ? 0.95105651629515357f : -0.95105651629515357f;
    constexpr float s2 = Inverse ? 0.58778525229247313f : -0.58778525229247313f;
    const Complex t1 = a[1] + a[4], d1 = a[1] - a[4];
    const Complex t2 = a[2] + a[3], d2 = a[2] - a[3];
    const Complex m1 = {a[0].re + c1 * t1.re + c2 * t2.re, a[0].im + c1 * t1.im + c2 * t2.im};
    const Complex m2 = {a[0].re + c2 * t1.re + c1 * t2.re, a[0].im + c2 * t1.im + c1 * t2.im};
    // i·(s1·d1 + s2·d2) and i·(s2·d1 − s1·d2)
    const Complex n1 = {s1 * d1.re + s2 * d2.re, s1 * d1.im + s2 * d2.im};
    const Complex n2 = {s2 * d1.re - s1 * d2.re, s2 * d1.im - s1 * d2.im};
    a[0] = a[0] + t1 + t2;
    a[1] = {m1.re - n1.im, m1.im + n1.re};
    a[4] = {m1.re + n1.im, m1.im - n1.re};
    a[2] = {m2.re - n2.im, m2.im + n2.re};
    a[3] = {m2.re + n2.im, m2.im - n2.re};
}

template <std::size_t P, bool Inverse>
inline void butterfly(Complex* a) {
    if constexpr (P == 2) {
        butterfly2<Inverse>(a);
    } else if constexpr (P == 3) {
        butterfly3<Inverse>(a);
    } else if constexpr (P == 4) {
        butterfly4<Inverse>(a);
    } else {
        butterfly5<Inverse>(a);
    }
}

// One decimation-in-time stage: combines P transforms of `span` points into one of span·P, for every
// group of the data. The radix is a template argument so that each butterfly is unrolled; the
// twiddles of j are loaded once for all groups, and j = 0 (all factors one) multiplies nothing.
template <std::size_t P, bool Inverse>
void run_stage(Complex* data, std::size_t size, std::size_t span, const Complex* twiddles) {
    const std::size_t width = span * P;
    Complex group[P];
    for (std::size_t start = 0; start < size; start += width) {
        Complex* base = data + start;
        for (std::size_t q = 0; q < P; ++q) group[q] = base[q * span];
        butterfly<P, Inverse>(group);
        for (std::size_t q = 0; q < P; ++q) base[q * span] = group[q];
    }
    for (std::size_t j = 1; j < span; ++j) {
        const Complex* w = twiddles + j * (P - 1);
        for (std::size_t start = 0; start < size; start += width) {
            Complex* base = data + start + j;
            group[0] = base[0];
            for (std::size_t q = 1; q < P; ++q) group[q] = base[q * span] * w[q - 1];
            butterfly<P, Inverse>(group);
            for (std::size_t q = 0; q < P; ++q) base[q * span] = group[q];
        }
    }
}

}  // namespace

Fft::Fft(std::size_t size) : size_(size), scratch_(size) {
    const std::vector<std::size_t> radices = factorise(size);
    order_.reserve(size);
    build_order(order_, radices, 0, 1);
    std::size_t span = 1;
    for (std::size_t p : radices) {
        stages_.push_back(Stage{p, span, twiddles_.size()});
        for (std::size_t j = 0; j < span; ++j) {
            for (std::size_t q = 1; q < p; ++q) twiddles_.push_back(unit(j * q, span * p));
        }
        span *= p;
    }
    inverse_twiddles_.reserve(twiddles_.size());
    for (const Complex& w : twiddles_) inverse_twiddles_.push_back(conj(w));
}

template <bool Inverse>
void Fft::transform(std::span<Complex> data) {
    if (data.size() != size_) throw std::invalid_argument("FFT data does not match the plan's size");
    for (std::size_t i = 0; i < size_; ++i) scratch_[i] = data[order_[i]];
    const std::vector<Complex>& twiddles = Inverse ? inverse_twiddles_ : twiddles_;
    Complex* work = scratch_.data();
    for (const Stage& stage : stages_) {
        const Complex* w = twiddles.data() + stage.twiddle_offset;
        switch (stage.radix) {
            case 2: run_stage<2, Inverse>(work, size_, stage.span, w); break;
            case 3: run_stage<3, Inverse>(work, size_, stage.span, w); break;
            case 4: run_stage<4, Inverse>(work, size_, stage.span, w); break;
            default: run_stage<5, Inverse>(work, size_, stage.span, w); break;
        }
    }
    for (std::size_t i = 0; i < size_; ++i) data[i] = scratch_[i];
}

template void Fft::transform<false>(std::span<Complex>);
template void Fft::transform<true>(std::span<Complex>);

namespace {

std::size_t half_size(std::size_t size) {
    if (size == 0 || size % 2 != 0) throw std::invalid_argument("a real FFT's size must be even and not zero");
    return size / 2;
}

}  // namespace

RealFft::RealFft(std::size_t size) : half_(half_size(size)), split_(size / 2), buffer_(size / 2) {
    for (std::size_t k = 0; k < split_.size(); ++k) split_[k] = unit(k, size);
}

// The even samples as real parts and the odd ones as imaginary parts make one complex transform Z
// of M = N/2 points; with E and O the transforms of the even and odd samples,
// Z[k] = E[k] + i·O[k] and conj(Z[M−k]) = E[k] − i·O[k], and X[k] = E[k] + e^(−2πik/N)·O[k].
void RealFft::forward(std::span<const float> signal, std::span<Complex> spectrum) {
    const std::size_t m = half_.size();
    if (signal.size() != 2 * m || spectrum.size() != m + 1) {
        throw std::invalid_argument("real FFT data does not match the plan's size");
    }
    for (std::size_t n = 0; n < m; ++n) buffer_[n] = {signal[2 * n], signal[2 * n + 1]};
    half_.forward(buffer_);
    const Complex z0 = buffer_[0];
    spectrum[0] = {z0.re + z0.im, 0.0f};
    spectrum[m] = {z0.re - z0.im, 0.0f};
    for (std::size_t k = 1; k < m; ++k) {
        const Complex a = buffer_[k], b = conj(buffer_[m - k]);
        const Complex even = {0.5f * (a.re + b.re), 0.5f * (a.im + b.im)};
        // odd = (a − b) / 2i
        const Complex odd = {0.5f * (a.im - b.im), -0.5f * (a.re - b.re)};
        spectrum[k] = even + split_[k] * odd;
    }
}

// The forward split run backwards: 2·E[k] = X[k] + conj(X[M−k]), 2·O[k] = (X[k] − conj(X[M−k]))·
// e^(+2πik/N); the inverse of Z = 2(E + i·O) over M points is N·(x_even + i·x_odd).
void RealFft::inverse(std::span<const Complex> spectrum, std::span<float> signal) {
    const std::size_t m = half_.size();
    if (signal.size() != 2 * m || spectrum.size() != m + 1) {
        throw std::invalid_argument("real FFT data does not match the plan's size");
    }
    for (std::size_t k = 0; k < m; ++k) {
        Complex a = spectrum[k], b = conj(spectrum[m - k]);
        if (k == 0) {
            a = {spectrum[0].re, 0.0f};
            b = {spectrum[m].re, 0.0f};
        }
        const Complex even = a + b;
        const Complex odd = (a - b) * conj(split_[k]);
        buffer_[k] = {even.re - odd.im, even.im + odd.re};
    }
    half_.inverse(buffer_);
    for (std::size_t n = 0; n < m; ++n) {
        signal[2 * n] = buffer_[n].re;
        signal[2 * n + 1] = buffer_[n].im;
    }
}

}  // namespace ostrelle::audio::noise
