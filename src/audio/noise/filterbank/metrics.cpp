/*
 * Turns audio blocks and band energies into display values, mostly scaled to 0..1. One path needs
 * only the RMS of input and output, the other converts energies per band to decibels. The
 * pass-through path does its own analysis, joining the previous hop to the new one, and hands the
 * same energies to the band path as input and output, so its reduction comes out as zero.
 */
#include "audio/noise/filterbank/metrics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrelle::audio::noise {

namespace {

float rms(std::span<const float> x) {
    if (x.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return std::sqrt(sum / static_cast<float>(x.size()));
}

// Full scale is reached at an RMS of 0.25.
float level(float r) { return std::min(1.0f, std::max(0.0f, 4.0f * r)); }

float clamp_unit(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// The floor keeps the logarithm finite: zero energy reads as −120 dB.
float db(float energy) { return 10.0f * std::log10(std::max(energy, 1e-12f)); }

}  // namespace

std::array<float, kFftSize> hann_window() {
    std::array<float, kFftSize> w{};
    for (std::size_t n = 0; n < kFftSize; ++n) {
        // Dividing by 960 rather than 959 makes the window periodic: w[0] is 0, w[480] is 1, and
        // w[n] + w[n + 480] is 1.
        w[n] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) / static_cast<float>(kFftSize));
    }
    return w;
}

AudioMetrics compute_level_metrics(std::span<const float> input, std::span<const float> output, bool active) {
    const float rms_in = rms(input), rms_out = rms(output);
    AudioMetrics m;
    m.input_level = level(rms_in);
    m.output_level = level(rms_out);
    for (std::size_t k = 0; k < kErbBands; ++k) {
        const float shape = 0.35f + 0.65f * std::sin(std::numbers::pi_v<float> * static_cast<float>(k) / 31.0f);
        m.input_spectrum[k] = clamp_unit(m.input_level * shape);
        m.output_spectrum[k] = clamp_unit(m.output_level * shape);
    }
    // The small offset keeps silence finite, and two silent signals give 0 dB. An RMS falling from
    // 0.1 to 0.01 gives 20 dB, shown as 0.5 in every band.
    const float reduction = 20.0f * std::log10(rms_in + 1e-9f) - 20.0f * std::log10(rms_out + 1e-9f);
    m.reduction_db = std::min(60.0f, std::max(0.0f, reduction));
    m.reduction_spectrum.fill(std::min(1.0f, m.reduction_db / 40.0f));
    m.in_use = true;
    m.active = active;
    return m;
}

AudioMetrics compute_band_metrics(std::span<const float> input, std::span<const float> output,
                                  const BandEnergies& energy_in, const BandEnergies& energy_out, bool active,
                                  float hops) {
    AudioMetrics m;
    m.input_level = level(rms(input));
    m.output_level = level(rms(output));
    float total_in = 0.0f, total_out = 0.0f;
    for (std::size_t k = 0; k < kErbBands; ++k) {
        // Dividing by the hop count turns sums into means, so `hops` must not be zero. A mean
        // energy of 1e-4 is −40 dB and is drawn at 0.5.
        const float a = db(energy_in[k] / hops), b = db(energy_out[k] / hops);
        m.input_spectrum[k] = clamp_unit((a + 80.0f) / 80.0f);
        m.output_spectrum[k] = clamp_unit((b + 80.0f) / 80.0f);
        m.reduction_spectrum[k] = std::min(1.0f, std::max(a - b, 0.0f) / 40.0f);
        total_in += energy_in[k];
        total_out += energy_out[k];
    }
    // Taken from the summed energies, not from the mean of the bands' reductions, so loud bands
    // dominate.
    m.reduction_db = std::min(60.0f, std::max(0.0f, db(total_in / hops) - db(total_out / hops)));
    m.in_use = true;
    m.active = active;
    return m;
}

SpectrumAnalyzer::SpectrumAnalyzer() : window(hann_window()), filterbank(build_erb_filterbank()) {}

void SpectrumAnalyzer::reset() {
    previous.fill(0.0f);
    buffer.fill(Complex{});
}

AudioMetrics compute_passthrough_metrics(SpectrumAnalyzer& a, std::span<const float> samples) {
    std::array<float, kHop> x{};
    std::copy_n(samples.begin(), std::min(samples.size(), kHop), x.begin());
    for (std::size_t n = 0; n < kHop; ++n) {
        a.buffer[n] = {a.previous[n] * a.window[n], 0.0f};
        a.buffer[kHop + n] = {x[n] * a.window[kHop + n], 0.0f};
    }
    // Saved only after the old hop has filled the first half of the frame; a short block is
    // remembered with its zero padding.
    a.previous = x;
    a.fft.forward(a.buffer);
    std::array<float, kBins> power{};
    for (std::size_t k = 0; k < kBins; ++k) {
        power[k] = norm({a.buffer[k].re / kSqrtFftSize, a.buffer[k].im / kSqrtFftSize});
    }
    BandEnergies energy{};
    for (std::size_t b = 0; b < kErbBands; ++b) energy[b] = band_energy(a.filterbank.bands[b], power.data());
    return compute_band_metrics(samples, samples, energy, energy, false, 1.0f);
}

}  // namespace ostrelle::audio::noise
