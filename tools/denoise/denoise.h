// ostrelle-denoise: any WAV through the program's noise processor, the way the capture path and the
// DSP worker would pass it: mixed to mono, resampled to 48 kHz, in 10 ms frames. The output is
// 48 kHz mono 16-bit PCM, time-aligned with the input and as long as it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/noise/processor/noise_cancellation.h"
#include "base/error.h"
#include "base/wav.h"

namespace ostrelle::tools {

struct DenoiseOptions {
    bool suppression = true;
    bool vad = false;
    bool gate = false;
    float threshold = 0.5f;
    std::uint32_t release_ms = 300;
    std::filesystem::path input;
    std::filesystem::path output;
};

inline constexpr const char* kDenoiseUsage =
    "usage: ostrelle-denoise [--suppression on|off] [--vad] [--gate] [--threshold P] [--release-ms N] IN.wav OUT.wav";

base::Result<DenoiseOptions> parse_denoise_arguments(const std::vector<std::string>& arguments);

// The processed audio of `input` (any rate and channel count base::read_wav_file accepts).
base::Result<std::vector<std::int16_t>> denoise_audio(const base::WavAudio& input, const DenoiseOptions& options,
                                                      const audio::noise::ModelLoader& loader);

// Reads, processes and writes; on any error nothing is written. The error is one line.
base::Status denoise_file(const DenoiseOptions& options, const audio::noise::ModelLoader& loader);

// The program: its exit code (0, 1 for a failure, 2 for a usage error), with `error` the line to show.
int run_denoise(const std::vector<std::string>& arguments, const audio::noise::ModelLoader& loader, std::string& error);

}  // namespace ostrelle::tools
