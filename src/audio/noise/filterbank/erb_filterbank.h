// The 32 ERB-rate bands over the 481 bins of a 960-point spectrum at 48 kHz (50 Hz a bin), as
// weighted bin lists per band and weighted band lists per bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrelle::audio::noise {

inline constexpr std::size_t kFftSize = 960;
inline constexpr std::size_t kHop = 480;
inline constexpr std::size_t kBins = 481;
inline constexpr std::size_t kErbBands = 32;
// √960 as the single-precision value every spectrum in the pipeline is divided by.
inline constexpr float kSqrtFftSize = 30.983868f;

struct BinWeight {
    std::uint32_t bin;
    float weight;
};

struct BandWeight {
    std::uint32_t band;
    float weight;
};

using BandList = std::vector<BinWeight>;

// (k, 1/width) for every bin k from `start` to `end` inclusive; empty when start > end.
BandList band_bin_weights(std::size_t start, std::size_t end, float width);

struct ErbFilterbank {
    // Per band, its bins in ascending order, each weighted 1/(bins in the band): a band's energy is
    // the mean of its bins' powers.
    std::vector<BandList> bands;
    // Per bin, the bands that contain it in ascending order, each weighted 1/(bands containing the
    // bin): a bin's gain is the mean of its bands' gains.
    std::vector<std::vector<BandWeight>> bin_map;
};

ErbFilterbank build_erb_filterbank();

// Σ weight × power[bin] over one band's list.
inline float band_energy(const BandList& band, const float* power) {
    float sum = 0.0f;
    for (const BinWeight& w : band) sum += w.weight * power[w.bin];
    return sum;
}

}  // namespace ostrelle::audio::noise
