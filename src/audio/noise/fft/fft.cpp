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
inline Complex rotate(Complex a, bool inverse) { return inverse ? Complex{-a.im, a.re} : Complex{a.im, -a.re}; }

void butterfly2(Complex* a) {
    const Complex x = a[0], y = a[1];
    a[0] = {x.re + y.re, x.im + y.im};
    a[1] = {x.re - y.re, x.im - y.im};
}

void butterfly4(Complex* a, bool inverse) {
    const Complex s0 = a[0] + a[2], d0 = {a[0].re - a[2].re, a[0].im - a[2].im};
    const Complex s1 = a[1] + a[3], d1 = rotate({a[1].re - a[3].re, a[1].im - a[3].im}, inverse);
    a[0] = s0 + s1;
    a[2] = {s0.re - s1.re, s0.im - s1.im};
    a[1] = d0 + d1;
    a[3] = {d0.re - d1.re, d0.im - d1.im};
}

void butterfly3(Complex* a, bool inverse) {
    constexpr float kC = -0.5f;
    const float s = inverse ? 0.86602540378443865f : -0.86602540378443865f;  // sin(∓2π/3)
    const Complex t = a[1] + a[2];
    const Complex d = {a[1].re - a[2].re, a[1].im - a[2].im};
    const Complex m = {a[0].re + kC * t.re, a[0].im + kC * t.im};
    a[0] = a[0] + t;
    a[1] = {m.re - s * d.im, m.im + s * d.re};
    a[2] = {m.re + s * d.im, m.im - s * d.re};
}

void butterfly5(Complex* a, bool inverse) {
    const float c1 = 0.30901699437494742f, c2 = -0.80901699437494742f;  // cos(2π/5), cos(4π/5)
    const float s1 = inverse ? 0.95105651629515357f : -0.95105651629515357f;
    const float s2 = inverse ? 0.58778525229247313f : -0.58778525229247313f;
    const Complex t1 = a[1] + a[4], d1 = {a[1].re - a[4].re, a[1].im - a[4].im};
    const Complex t2 = a[2] + a[3], d2 = {a[2].re - a[3].re, a[2].im - a[3].im};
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
}

void Fft::transform(std::span<Complex> data, bool inverse) {
    if (data.size() != size_) throw std::invalid_argument("FFT data does not match the plan's size");
    for (std::size_t i = 0; i < size_; ++i) scratch_[i] = data[order_[i]];
    Complex group[5];
    for (const Stage& stage : stages_) {
        const std::size_t p = stage.radix, span = stage.span, width = span * p;
        for (std::size_t start = 0; start < size_; start += width) {
            for (std::size_t j = 0; j < span; ++j) {
                const Complex* w = &twiddles_[stage.twiddle_offset + j * (p - 1)];
                group[0] = scratch_[start + j];
                for (std::size_t q = 1; q < p; ++q) {
                    const Complex factor = inverse ? conj(w[q - 1]) : w[q - 1];
                    group[q] = scratch_[start + j + q * span] * factor;
                }
                switch (p) {
                    case 2: butterfly2(group); break;
                    case 3: butterfly3(group, inverse); break;
                    case 4: butterfly4(group, inverse); break;
                    default: butterfly5(group, inverse); break;
                }
                for (std::size_t q = 0; q < p; ++q) scratch_[start + j + q * span] = group[q];
            }
        }
    }
    for (std::size_t i = 0; i < size_; ++i) data[i] = scratch_[i];
}

}  // namespace ostrelle::audio::noise
