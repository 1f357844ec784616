// Exact complex FFTs of sizes made of the factors 2, 3 and 5 (the pipeline uses 960 = 4·4·4·3·5),
// unnormalised in both directions. Written here because no packaged FFT fits both builds.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ostrelle::audio::noise {

struct Complex {
    float re = 0.0f;
    float im = 0.0f;

    friend bool operator==(const Complex&, const Complex&) = default;
};

inline Complex operator*(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex conj(Complex a) { return {a.re, -a.im}; }
inline float norm(Complex a) { return a.re * a.re + a.im * a.im; }

// A plan for one size. Transforms run in place, allocate nothing and use the plan's scratch
// buffer, so one plan serves one thread at a time.
class Fft {
public:
    // `size` must be a product of 2, 3 and 5; anything else throws std::invalid_argument.
    explicit Fft(std::size_t size);

    std::size_t size() const { return size_; }

    // X[k] = Σ x[n]·e^(−2πikn/N).
    void forward(std::span<Complex> data) { transform(data, false); }
    // x[n] = Σ X[k]·e^(+2πikn/N), without the 1/N.
    void inverse(std::span<Complex> data) { transform(data, true); }

private:
    struct Stage {
        std::size_t radix;
        std::size_t span;             // length of the transforms this stage combines
        std::size_t twiddle_offset;   // into twiddles_: span × (radix − 1) factors
    };

    void transform(std::span<Complex> data, bool inverse);

    std::size_t size_;
    std::vector<Stage> stages_;
    std::vector<std::size_t> order_;  // input index of each position before the first stage
    std::vector<Complex> twiddles_;   // forward factors; the inverse conjugates them
    std::vector<Complex> scratch_;
};

}  // namespace ostrelle::audio::noise
