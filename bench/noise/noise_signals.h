// Test material for the noise benchmarks: espeak-ng speech at 48 kHz, five kinds of noise, mixing
// at a given SNR, and the quality measures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrelle::bench {

inline constexpr std::uint32_t kRate = 48000;

// A 22.05 kHz espeak-ng WAV at 48 kHz (windowed-sinc interpolation), scaled by `gain`.
std::vector<float> load_speech(const std::filesystem::path& wav, float gain);

struct NoiseKind {
    const char* name;
    bool stationary;
};
// pink, hum, fan, babble, clicks
const std::vector<NoiseKind>& noise_kinds();
// `samples` of the named noise at about unit power; babble is made from `talkers`.
std::vector<float> make_noise(const std::string& kind, std::size_t samples, const std::vector<std::vector<float>>& talkers);

// Samples where the clean speech is active (10 ms frames above −50 dBFS) and where it is silent
// (below −90 dBFS), as frame indices.
struct SpeechFrames {
    std::vector<std::size_t> speech;
    std::vector<std::size_t> pauses;
};
SpeechFrames classify_frames(const std::vector<float>& clean);

// clean + noise scaled so that the speech frames' power over the noise's is `snr_db`.
std::vector<float> mix(const std::vector<float>& clean, const std::vector<float>& noise, const SpeechFrames& frames,
                       double snr_db);

double si_sdr(const std::vector<float>& estimate, const std::vector<float>& clean);
// Energy of the output over the input in the pauses, as a positive attenuation in dB.
double pause_attenuation(const std::vector<float>& noisy, const std::vector<float>& out, const SpeechFrames& frames);
// Short-time objective intelligibility (0..1) of `out` against the clean speech: both at 10 kHz,
// silent frames (40 dB below the loudest) dropped, 15 third-octave bands from 150 Hz, correlation
// of 384 ms envelopes with the degraded one clipped at −15 dB signal-to-distortion.
double stoi(const std::vector<float>& out, const std::vector<float>& clean);
// `x` at kRate resampled to `rate` (windowed-sinc, cut off just below the new Nyquist frequency).
std::vector<float> resample(const std::vector<float>& x, std::uint32_t rate);
// Mean log-spectral distance (dB) between output and clean speech over the speech frames, 50 Hz–8 kHz.
double log_spectral_distance(const std::vector<float>& out, const std::vector<float>& clean, const SpeechFrames& frames);

// The shift (−max..max) that best aligns `out` with `reference`, and `out` shifted by it.
std::vector<float> align(const std::vector<float>& out, const std::vector<float>& reference, int max_shift);

std::vector<std::int16_t> to_i16(const std::vector<float>& x);
std::vector<float> to_float(const std::vector<std::int16_t>& x);

}  // namespace ostrelle::bench
