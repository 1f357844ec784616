// Test signals at 48 kHz.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace ostrelle::audio::noise::testing {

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

inline std::vector<std::int16_t> to_i16(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(x[i] * 32767.0f));
    return out;
}

}  // namespace ostrelle::audio::noise::testing
