// Display metrics of the noise processor: from plain levels, from summed band energies, and the
// pass-through analysis that keeps one hop of history.
#pragma once

#include <array>
#include <span>

#include "audio/noise/fft/fft.h"
#include "audio/noise/filterbank/erb_filterbank.h"
#include "audio/visualization/audio_metrics.h"

namespace ostrelle::audio::noise {

using visualization::AudioMetrics;
using BandEnergies = std::array<float, kErbBands>;

// The periodic Hann window of 960 points, in single precision.
std::array<float, kFftSize> hann_window();

// Levels from the RMS of each signal; spectra shaped by a fixed curve, the reduction flat.
AudioMetrics compute_level_metrics(std::span<const float> input, std::span<const float> output, bool active);

// Levels as above; spectra and reduction from band energies summed over `hops` hops.
AudioMetrics compute_band_metrics(std::span<const float> input, std::span<const float> output,
                                  const BandEnergies& energy_in, const BandEnergies& energy_out, bool active,
                                  float hops);

// The pass-through processor's analysis: window, filterbank, the previous hop and a 960-point plan.
struct SpectrumAnalyzer {
    SpectrumAnalyzer();

    // Back to silence: previous hop and transform buffer zeroed.
    void reset();

    std::array<float, kFftSize> window;
    ErbFilterbank filterbank;
    std::array<float, kHop> previous{};
    std::array<Complex, kFftSize> buffer{};
    Fft fft{kFftSize};
};

// Up to 480 samples of one frame (padded with zeros): input and output spectra equal, no reduction.
AudioMetrics compute_passthrough_metrics(SpectrumAnalyzer& analyzer, std::span<const float> samples);

}  // namespace ostrelle::audio::noise
