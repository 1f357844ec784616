// Test signals at 48 kHz.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace ostrelle::audio::noise::testing {

// How far the model step's output lags its input, in samples.
inline constexpr std::size_t kModelDelay = 2880;

// Mean power of x[from, to) in dB.
inline double energy_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(to - from) + 1e-20);
}

inline std::vector<float> tone(float hz, float amplitude, std::size_t samples, std::size_t start = 0) {
    std::vector<float> x(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        x[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(start + i) / 48000.0f);
    }
    return x;
}

inline std::vector<float> noise(float amplitude, std::size_t samples, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(samples);
    for (float& v : x) v = d(rng);
    return x;
}

// Noise a user makes without speaking, about −30 dBFS: hiss, typing, mains hum.
inline std::vector<float> noise_alone(const std::string& kind, std::size_t samples) {
    std::vector<float> x(samples, 0.0f);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    if (kind == "hiss") {
        x = noise(0.05f, samples, 21);
    } else if (kind == "typing") {
        // key strokes five to ten a second: a sharp click and a softer release 80-120 ms later
        std::size_t at = 2000;
        while (at < samples) {
            for (std::size_t press : {at, at + 4000 + rng() % 2000}) {
                const float level = 0.3f + 0.2f * (u(rng) + 1.0f);
                for (std::size_t n = 0; n < 600 && press + n < samples; ++n) {
                    x[press + n] += level * u(rng) * std::exp(-static_cast<float>(n) / 90.0f);
                }
            }
            at += 4800 + rng() % 4800;
        }
    } else {
        for (int h = 1; h <= 8; ++h) {
            const auto t = tone(50.0f * static_cast<float>(h), 0.04f / static_cast<float>(h), samples);
            for (std::size_t i = 0; i < samples; ++i) x[i] += t[i];
        }
    }
    return x;
}

inline std::vector<std::int16_t> to_i16(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(x[i] * 32767.0f));
    return out;
}

}  // namespace ostrelle::audio::noise::testing
