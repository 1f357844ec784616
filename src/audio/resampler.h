// Band-limited windowed-sinc resampler from a microphone's native rate to the pipeline's 48 kHz,
// mono, consuming exactly one 10 ms chunk of device audio per call. One per capture stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace ostrelle::audio {

inline constexpr std::uint32_t kPipelineRate = 48000;

class Resampler {
public:
    static constexpr std::size_t kTaps = 64;
    static constexpr std::size_t kPhases = 128;
    static constexpr double kCutoff = 0.95;

    // Device rate: at least 100 Hz, never 48,000 (see create_resampler).
    explicit Resampler(std::uint32_t device_rate);

    std::uint32_t device_rate() const { return rate_; }
    double ratio() const { return static_cast<double>(kPipelineRate) / rate_; }
    // Device rate / 100 samples: what each call consumes.
    std::size_t input_chunk() const { return chunk_; }
    // The cut-off as a fraction of the device's Nyquist frequency.
    double cutoff() const { return cutoff_; }
    // The output buffers' length: floor(chunk x ratio + 10).
    std::size_t output_capacity() const { return out_.size(); }

    // Resamples one chunk: fewer samples are padded with silence, more are ignored. The view lives
    // in the resampler until the next call. Allocates nothing.
    std::span<const std::int16_t> resample_block(std::span<const std::int16_t> samples);

private:
    void build_table();

    std::uint32_t rate_;
    std::size_t chunk_;
    double cutoff_;
    // kPhases + 1 phases of kTaps coefficients; the extra phase lets the last blend with its neighbour.
    std::vector<float> table_;
    // Input history: the samples from index `base_` of the stream on, kTaps before the chunk.
    std::vector<float> history_;
    std::size_t held_ = 0;        // valid samples in history_
    std::uint64_t base_ = 0;      // stream index of history_[0]; may be "negative" via the padding below
    std::uint64_t consumed_ = 0;  // input samples taken in so far
    std::uint64_t produced_ = 0;  // output samples made so far
    std::vector<float> out_float_;
    std::vector<std::int16_t> out_;
};

// None at exactly 48,000 Hz (samples pass unchanged); an error "Failed to create resampler" for a
// rate below 100 Hz, whose chunk would be empty.
base::Result<std::optional<Resampler>> create_resampler(std::uint32_t device_rate);

// float to 16 bits as the resampler and the DSP worker do it: clamp to [-1, 1], x32767, truncate;
// NaN gives 0.
std::int16_t float_to_i16_truncating(float value);

}  // namespace ostrelle::audio
