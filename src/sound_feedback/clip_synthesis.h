// The feedback clips are synthesised by the compiler from integer arithmetic alone, so the Linux
// and the Windows builds hold exactly the same bytes and nothing is generated or stored beside the
// source. A clip: a two-step tone (a fundamental with five harmonics at 1/k), a 3 ms attack, a
// fall to silence 4 ms before the end, the loudest sample at a third of full scale, written as a
// plain 16-bit mono PCM WAV file at 44.1 kHz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrelle::sound_feedback {

inline constexpr std::uint32_t kClipSampleRate = 44'100;
inline constexpr std::size_t kClipSamples = 7'000;
inline constexpr std::size_t kClipHeaderBytes = 44;
inline constexpr std::size_t kClipBytes = kClipHeaderBytes + 2 * kClipSamples;  // 14,044
// The second tone starts 54 ms in.
inline constexpr std::size_t kClipStepSample = 54 * kClipSampleRate / 1000;
inline constexpr std::int32_t kClipPeak = 10'923;  // a third of 32,767, rounded

using ClipImage = std::array<std::uint8_t, kClipBytes>;

namespace synthesis {

inline constexpr std::int64_t kQ30 = std::int64_t{1} << 30;
inline constexpr std::int64_t kHalfPiQ30 = 1'686'629'713;  // pi / 2 in Q30

// sin(x) for x in [0, pi/2], both in Q30: the Taylor series to x^9 in Horner form (error < 2e-6
// on that range, far below what 16-bit samples show).
constexpr std::int64_t sin_q30(std::int64_t x) {
    const std::int64_t x2 = x * x >> 30;
    std::int64_t t = kQ30 - x2 / 72;
    t = kQ30 - (x2 * t >> 30) / 42;
    t = kQ30 - (x2 * t >> 30) / 20;
    t = kQ30 - (x2 * t >> 30) / 6;
    return x * t >> 30;
}

inline constexpr std::size_t kTableSize = 1024;  // one period; indexed by the phase's top 10 bits

constexpr std::array<std::int32_t, kTableSize> sine_table() {
    constexpr std::size_t kQuarter = kTableSize / 4;
    std::array<std::int32_t, kQuarter + 1> quarter{};
    for (std::size_t j = 0; j <= kQuarter; ++j) {
        const std::int64_t x = kHalfPiQ30 * static_cast<std::int64_t>(j) / static_cast<std::int64_t>(kQuarter);
        quarter[j] = static_cast<std::int32_t>((sin_q30(x) * 32'767 + (kQ30 >> 1)) >> 30);
    }
    std::array<std::int32_t, kTableSize> table{};
    for (std::size_t i = 0; i < kTableSize; ++i) {
        if (i < kQuarter) {
            table[i] = quarter[i];
        } else if (i < 2 * kQuarter) {
            table[i] = quarter[2 * kQuarter - i];
        } else if (i < 3 * kQuarter) {
            table[i] = -quarter[i - 2 * kQuarter];
        } else {
            table[i] = -quarter[kTableSize - i];
        }
    }
    return table;
}

// The table read at a 32-bit phase, linearly interpolated on the next 10 bits.
constexpr std::int32_t sine_at(const std::array<std::int32_t, kTableSize>& table, std::uint32_t phase) {
    const std::uint32_t index = phase >> 22;
    const std::int32_t a = table[index];
    const std::int32_t b = table[(index + 1) % kTableSize];
    const auto fraction = static_cast<std::int32_t>((phase >> 12) & 1023u);
    return a + (b - a) * fraction / 1024;
}

constexpr std::uint32_t phase_increment(std::uint32_t hz) {
    return static_cast<std::uint32_t>(((std::uint64_t{hz} << 32) + kClipSampleRate / 2) / kClipSampleRate);
}

inline constexpr std::size_t kAttackSamples = 3 * kClipSampleRate / 1000;          // 132
inline constexpr std::size_t kSilentTail = 4 * kClipSampleRate / 1000;             // 176
inline constexpr std::size_t kSoundEnd = kClipSamples - kSilentTail;               // first silent sample
inline constexpr std::int64_t kEnvelopeOne = 65'536;

// Q16: a linear attack, then 1 - (t / T)^2 down to zero at kSoundEnd.
constexpr std::int64_t envelope(std::size_t n) {
    if (n < kAttackSamples) return kEnvelopeOne * static_cast<std::int64_t>(n) / kAttackSamples;
    if (n >= kSoundEnd) return 0;
    const auto t = static_cast<std::int64_t>(n - kAttackSamples);
    const auto span = static_cast<std::int64_t>(kSoundEnd - kAttackSamples);
    return kEnvelopeOne - kEnvelopeOne * t * t / (span * span);
}

constexpr void put_u16(ClipImage& image, std::size_t at, std::uint32_t value) {
    image[at] = static_cast<std::uint8_t>(value & 0xFF);
    image[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

constexpr void put_u32(ClipImage& image, std::size_t at, std::uint32_t value) {
    put_u16(image, at, value & 0xFFFF);
    put_u16(image, at + 2, value >> 16);
}

constexpr void put_tag(ClipImage& image, std::size_t at, const char (&tag)[5]) {
    for (std::size_t i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(tag[i]);
}

}  // namespace synthesis

// The clip whose tone is `first_hz` for the first 54 ms and `second_hz` after.
consteval ClipImage make_feedback_clip(std::uint32_t first_hz, std::uint32_t second_hz) {
    using namespace synthesis;
    constexpr auto table = sine_table();
    constexpr std::int64_t kWeights[] = {60, 30, 20, 15, 12, 10};  // 1/k of 60

    std::array<std::int64_t, kClipSamples> shaped{};
    std::int64_t loudest = 1;
    std::uint32_t phase = 0;
    for (std::size_t n = 0; n < kClipSamples; ++n) {
        std::int64_t sum = 0;
        for (std::uint32_t k = 1; k <= 6; ++k) sum += kWeights[k - 1] * sine_at(table, phase * k);
        shaped[n] = sum * envelope(n);
        const std::int64_t magnitude = shaped[n] < 0 ? -shaped[n] : shaped[n];
        if (magnitude > loudest) loudest = magnitude;
        // The phase runs on across the step, so the tone changes without a jump in the wave.
        phase += phase_increment(n < kClipStepSample ? first_hz : second_hz);
    }

    ClipImage image{};
    put_tag(image, 0, "RIFF");
    put_u32(image, 4, static_cast<std::uint32_t>(kClipBytes - 8));
    put_tag(image, 8, "WAVE");
    put_tag(image, 12, "fmt ");
    put_u32(image, 16, 16);
    put_u16(image, 20, 1);  // PCM
    put_u16(image, 22, 1);  // mono
    put_u32(image, 24, kClipSampleRate);
    put_u32(image, 28, kClipSampleRate * 2);
    put_u16(image, 32, 2);
    put_u16(image, 34, 16);
    put_tag(image, 36, "data");
    put_u32(image, 40, static_cast<std::uint32_t>(2 * kClipSamples));
    for (std::size_t n = 0; n < kClipSamples; ++n) {
        // Rounded to the nearest step, halves away from zero.
        const std::int64_t scaled = shaped[n] * kClipPeak * 2;
        const std::int64_t sample = (scaled + (scaled < 0 ? -loudest : loudest)) / (2 * loudest);
        put_u16(image, kClipHeaderBytes + 2 * n, static_cast<std::uint32_t>(static_cast<std::uint16_t>(sample)));
    }
    return image;
}

}  // namespace ostrelle::sound_feedback
