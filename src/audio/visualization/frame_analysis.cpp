/*
 * Turns input and output frames into meter values: samples are windowed together with the stream's
 * previous frame, transformed, gathered into bands and scaled to display ranges. Raw frames take
 * this path for both sides, while model frames bring a ready input spectrum and need it for the
 * output alone. The histories carry over between calls, so frames must arrive in stream order, and
 * both transforms share one work buffer, so calls must not overlap.
 */
#include "audio/visualization/frame_analysis.h"

#include <algorithm>
#include <cmath>

#include "audio/noise/filterbank/metrics.h"

namespace ostrelle::audio::visualization {

namespace {

// The floor keeps log10 away from zero: silence reads as -120 dB instead of minus infinity.
float to_db(float power) { return 10.0f * std::log10(std::max(power, 1e-12f)); }

std::array<float, kFrameSamples> to_float(const std::array<std::int16_t, kFrameSamples>& s) {
    std::array<float, kFrameSamples> x{};
    for (std::size_t i = 0; i < kFrameSamples; ++i) x[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
    return x;
}

// Four times the RMS, capped at 1: an RMS of 0.1 reads 0.4, and 0.25 or more fills the meter.
float level(const std::array<float, kFrameSamples>& x) {
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return std::min(1.0f, std::max(0.0f, 4.0f * std::sqrt(sum / static_cast<float>(kFrameSamples))));
}

}  // namespace

// The meters' band table is the model's filterbank: 32 bands equally spaced on the ERB-rate scale,
// each weighting its bins by one over their number.
FrameAnalysis::FrameAnalysis() : window_(noise::hann_window()), bands_(noise::build_erb_filterbank()) {}

void FrameAnalysis::reset() {
    work_.fill(noise::Complex{});
    input_history_.fill(0.0f);
    output_history_.fill(0.0f);
}

FrameAnalysis::Bands FrameAnalysis::bands_of(const float* power) const {
    Bands out{};
    for (std::size_t j = 0; j < kSpectrumBands; ++j) out[j] = noise::band_energy(bands_.bands[j], power);
    return out;
}

FrameAnalysis::Bands FrameAnalysis::band_spectrum(const std::array<float, kFrameSamples>& x,
                                                  std::array<float, kFrameSamples>& history) {
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        work_[n] = {window_[n] * history[n], 0.0f};
        work_[kFrameSamples + n] = {window_[kFrameSamples + n] * x[n], 0.0f};
    }
    // Must follow the loop above, which still needs the previous frame for the first half of the
    // window.
    history = x;
    fft_.forward(work_);
    std::array<float, kFrameBins> power{};
    for (std::size_t k = 0; k < kFrameBins; ++k) {
        // Dividing by the root of the FFT size puts these bins on the same scale as the spectrum a
        // model frame carries, so input and output bands can be compared.
        const float re = work_[k].re / noise::kSqrtFftSize, im = work_[k].im / noise::kSqrtFftSize;
        power[k] = re * re + im * im;
    }
    return bands_of(power.data());
}

AudioMetrics FrameAnalysis::metrics(const std::array<float, kFrameSamples>& x, const std::array<float, kFrameSamples>& y,
                                    const Bands& a_bands, const Bands& b_bands, bool active) {
    AudioMetrics m;
    float total_a = 0.0f, total_b = 0.0f;
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const float a = to_db(a_bands[j]), b = to_db(b_bands[j]);
        // Maps -80..0 dB onto 0..1: -40 dB gives 0.5, and the -120 dB floor clamps to 0.
        m.input_spectrum[j] = std::clamp((a + 80.0f) / 80.0f, 0.0f, 1.0f);
        m.output_spectrum[j] = std::clamp((b + 80.0f) / 80.0f, 0.0f, 1.0f);
        m.reduction_spectrum[j] = std::min(1.0f, std::max(a - b, 0.0f) / 40.0f);
        total_a += a_bands[j];
        total_b += b_bands[j];
    }
    m.input_level = level(x);
    m.output_level = level(y);
    // Compares the summed linear powers, not an average of the bands' dB values, so loud bands
    // dominate. Output louder than input counts as 0, and the result stops at 60 dB.
    m.reduction_db = std::min(60.0f, std::max(0.0f, to_db(total_a) - to_db(total_b)));
    m.in_use = true;
    m.active = active;
    return m;
}

AudioMetrics FrameAnalysis::analyse(const RawVisualizationFrame& frame) {
    const auto x = to_float(frame.input), y = to_float(frame.output);
    const Bands a = band_spectrum(x, input_history_);
    const Bands b = band_spectrum(y, output_history_);
    return metrics(x, y, a, b, frame.active);
}

AudioMetrics FrameAnalysis::analyse(const ModelVisualizationFrame& frame) {
    std::array<float, kFrameBins> power{};
    for (std::size_t k = 0; k < kFrameBins; ++k) power[k] = noise::norm(frame.spectrum[k]);
    const Bands a = bands_of(power.data());
    const Bands b = band_spectrum(frame.output, output_history_);
    AudioMetrics m = metrics(frame.input, frame.output, a, b, frame.active);
    m.vad_probability = frame.vad_probability;
    m.vad_gate_open = frame.gate_open;
    return m;
}

AudioMetrics FrameAnalysis::analyse(const VisualizationFrame& frame) {
    // Each alternative matches its own overload exactly, which beats converting back to the
    // variant and calling this one again.
    return std::visit([this](const auto& f) { return analyse(f); }, frame);
}

}  // namespace ostrelle::audio::visualization
