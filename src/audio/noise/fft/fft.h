// Exact FFTs of sizes made of the factors 2, 3 and 5, unnormalised in both directions: complex ones,
// and real ones of even sizes (the pipeline's 960 runs as one complex transform of 480 = 4·4·2·3·5).
// Written here because no packaged FFT fits both builds.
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
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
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
    void forward(std::span<Complex> data) { transform<false>(data); }
    // x[n] = Σ X[k]·e^(+2πikn/N), without the 1/N.
    void inverse(std::span<Complex> data) { transform<true>(data); }

private:
    struct Stage {
        std::size_t radix;
        std::size_t span;             // length of the transforms this stage combines
        std::size_t twiddle_offset;   // into twiddles_: span × (radix − 1) factors
    };

    template <bool Inverse>
    void transform(std::span<Complex> data);

    std::size_t size_;
    std::vector<Stage> stages_;
    std::vector<std::size_t> order_;         // input index of each position before the first stage
    std::vector<Complex> twiddles_;          // forward factors
    std::vector<Complex> inverse_twiddles_;  // their conjugates
    std::vector<Complex> scratch_;
};

// A plan for the transforms of real signals of one even size N, whose half N/2 is a product of 2, 3
// and 5: one complex transform of N/2 points and a split. Same threading rule as `Fft`.
class RealFft {
public:
    // Anything else throws std::invalid_argument.
    explicit RealFft(std::size_t size);

    std::size_t size() const { return 2 * half_.size(); }

    // `spectrum` (N/2 + 1 bins) = X[k] = Σ x[n]·e^(−2πikn/N) of `signal` (N samples).
    void forward(std::span<const float> signal, std::span<Complex> spectrum);
    // `signal` (N samples) = x[n] = Σ X[k]·e^(+2πikn/N) over all N bins, the upper ones being the
    // conjugates of the lower; without the 1/N. The imaginary parts of bins 0 and N/2 are ignored.
    void inverse(std::span<const Complex> spectrum, std::span<float> signal);

private:
    Fft half_;
    std::vector<Complex> split_;  // e^(−2πik/N) for k < N/2
    std::vector<Complex> buffer_;
};

}  // namespace ostrelle::audio::noise
