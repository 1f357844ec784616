// RIFF/WAVE audio of 16-bit PCM or 32-bit IEEE float samples, interleaved by channel.
//
// Writing gives the plain layout every player reads: 16-bit PCM as the 44-byte header ("fmt " of 16
// bytes, then "data"), float with an 18-byte "fmt " and the "fact" chunk that non-PCM data carries.
// Reading accepts those, WAVE_FORMAT_EXTENSIBLE with a PCM or float subformat, and any other chunks
// (LIST, fact, ...) in any order, which it skips. All numbers are little-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ostrelle::base {

struct WavFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    friend bool operator==(const WavFormat&, const WavFormat&) = default;
};

// Interleaved: frame 0 channel 0, frame 0 channel 1, ..., frame 1 channel 0, ...
using WavSamples = std::variant<std::vector<std::int16_t>, std::vector<float>>;

struct WavAudio {
    WavFormat format;
    WavSamples samples;
};

// Fails when the format has no channels or a zero rate, when the samples are not whole frames, or
// when the audio does not fit the 32-bit sizes of the format.
Result<std::vector<std::uint8_t>> encode_wav(WavFormat format, std::span<const std::int16_t> samples);
Result<std::vector<std::uint8_t>> encode_wav(WavFormat format, std::span<const float> samples);

Status write_wav_file(const std::filesystem::path& file, WavFormat format, std::span<const std::int16_t> samples);
Status write_wav_file(const std::filesystem::path& file, WavFormat format, std::span<const float> samples);

Result<WavAudio> decode_wav(std::span<const std::uint8_t> bytes);
Result<WavAudio> read_wav_file(const std::filesystem::path& file);

}  // namespace ostrelle::base
