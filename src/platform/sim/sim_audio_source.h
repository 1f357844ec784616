// What a simulated capture device plays, period by period, and the conversions between float
// samples and a device's native sample format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/sim/sim_audio.h"

namespace ostrelle::platform::sim {

// Plays one source at a device's rate and channel count (at least 1).
class SourcePlayer {
public:
    SourcePlayer(SimAudioSource source, std::uint32_t sample_rate, std::uint16_t channels);

    // The next `out.size() / channels` frames, interleaved. Allocates nothing.
    void fill(std::span<float> out);

private:
    float next_wav_sample(std::uint16_t channel, std::size_t wav_frames) const;

    SimAudioSource source_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    double phase_ = 0.0;         // sine, in cycles
    std::uint32_t noise_state_;  // xorshift32
    double wav_position_ = 0.0;  // in WAV frames
    double wav_step_ = 1.0;
    bool wav_ended_ = false;
};

// Float samples to the native format (integers rounded and clamped; 24 valid bits of I32 sit in
// the upper bits). `out` holds samples.size() x sample_format_bytes(format) bytes.
void encode_samples(std::span<const float> samples, SampleFormat format, std::uint16_t valid_bits, std::byte* out);
// Native samples to float: integers scaled by their full-scale value (I16 by 1/32768, U16 after
// subtracting 32768).
std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleFormat format);

}  // namespace ostrelle::platform::sim
