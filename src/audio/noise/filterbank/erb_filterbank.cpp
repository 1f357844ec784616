/*
 * Lays overlapping ERB-spaced bands over the spectrum's bins and describes that overlap from both
 * sides. Band edges in hertz become first and last bins, which give each band its averaging list.
 * Counting the bands that hold each bin then gives the weights that spread band gains back over
 * the bins.
 */
#include "audio/noise/filterbank/erb_filterbank.h"

#include <algorithm>
#include <cmath>

namespace ostrelle::audio::noise {

namespace {

constexpr std::uint32_t kNyquistHz = 24000;
constexpr std::uint32_t kMinBandWidthHz = 100;
constexpr std::uint32_t kHzPerBin = 48000 / kFftSize;

// Edge j of 33 equal steps on the ERB-rate scale E(f) = 21.4·log10(1 + 0.00437·f) from 1 Hz to
// 24 kHz, in single precision as the tables were made.
std::uint32_t edge_hz(std::uint32_t j) {
    const float e = static_cast<float>(j) * 43.29049f * 0.03125f + 0.040525626f;
    const float hz = std::floor((std::pow(10.0f, e / 21.4f) - 1.0f) * 1000.0f / 4.37f);
    return hz <= 0.0f ? 0u : static_cast<std::uint32_t>(hz);
}

}  // namespace

BandList band_bin_weights(std::size_t start, std::size_t end, float width) {
    BandList list;
    if (start > end) return list;
    list.reserve(end - start + 1);
    for (std::size_t k = start; k <= end; ++k) list.push_back({static_cast<std::uint32_t>(k), 1.0f / width});
    return list;
}

ErbFilterbank build_erb_filterbank() {
    ErbFilterbank fb;
    std::vector<std::uint32_t> first(kErbBands), last(kErbBands);
    for (std::uint32_t b = 0; b < kErbBands; ++b) {
        std::uint32_t lo = edge_hz(b), hi = edge_hz(b + 1);
        // Low bands would be narrower than two bins, so they are widened and overlap. Edges 1 and
        // 2 are 37 and 78 Hz: band 1 is stretched to 137 Hz and takes bins 0 to 2, the same as
        // band 0.
        if ((hi > lo ? hi - lo : 0) < kMinBandWidthHz) hi = lo + kMinBandWidthHz;
        if (b == 0) lo = 0;
        hi = b == kErbBands - 1 ? kNyquistHz : std::min(hi, kNyquistHz);
        first[b] = lo / kHzPerBin;
        last[b] = hi / kHzPerBin;
        fb.bands.push_back(band_bin_weights(first[b], last[b], static_cast<float>(last[b] - first[b] + 1)));
    }
    std::vector<std::uint32_t> coverage(kBins, 0);
    for (std::uint32_t b = 0; b < kErbBands; ++b) {
        for (std::uint32_t k = first[b]; k <= last[b] && k < kBins; ++k) ++coverage[k];
    }
    fb.bin_map.resize(kBins);
    for (std::uint32_t b = 0; b < kErbBands; ++b) {
        for (std::uint32_t k = first[b]; k <= last[b] && k < kBins; ++k) {
            // Bin 0 lies in bands 0 and 1 and takes 1/2 from each; bin 1 also lies in band 2, so
            // its three weights are 1/3.
            fb.bin_map[k].push_back({b, 1.0f / static_cast<float>(coverage[k])});
        }
    }
    return fb;
}

}  // namespace ostrelle::audio::noise
