// The analysis behind the meters: 32 ERB bands of a 960-point spectrum with 50 % overlap against
// the previously analysed frame of the same stream, turned into AudioMetrics.
#pragma once

#include <array>

#include "audio/noise/fft/fft.h"
#include "audio/noise/filterbank/erb_filterbank.h"
#include "audio/visualization/audio_metrics.h"
#include "audio/visualization/visualization_frame.h"

namespace ostrelle::audio::visualization {

class FrameAnalysis {
public:
    FrameAnalysis();

    AudioMetrics analyse(const RawVisualizationFrame& frame);
    AudioMetrics analyse(const ModelVisualizationFrame& frame);
    AudioMetrics analyse(const VisualizationFrame& frame);

    // Both histories and the work buffer back to zero.
    void reset();

private:
    using Bands = std::array<float, kSpectrumBands>;

    // Band powers of 480 new samples against `history`, which then holds them.
    Bands band_spectrum(const std::array<float, kFrameSamples>& samples, std::array<float, kFrameSamples>& history);
    Bands bands_of(const float* power) const;
    static AudioMetrics metrics(const std::array<float, kFrameSamples>& x, const std::array<float, kFrameSamples>& y,
                                const Bands& a, const Bands& b, bool active);

    noise::Fft fft_{noise::kFftSize};
    std::array<float, noise::kFftSize> window_;
    noise::ErbFilterbank bands_;
    std::array<noise::Complex, noise::kFftSize> work_{};
    std::array<float, kFrameSamples> input_history_{};
    std::array<float, kFrameSamples> output_history_{};
};

}  // namespace ostrelle::audio::visualization
