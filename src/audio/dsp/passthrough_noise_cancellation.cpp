/*
 * Turns 16-bit frames into floats and hands them on otherwise unchanged. The setters store what
 * was asked for and end in refresh_active(), which logs a request it cannot serve and leaves
 * active_ false. process_frame() does not look at those switches: it converts into frame_buffer_,
 * copies from there to the caller and, on request, measures latest_metrics_ from the same samples.
 */
#include "audio/dsp/passthrough_noise_cancellation.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/log.h"

namespace ostrelle::audio {

namespace {

// Loudness for a meter: the root mean square times 4, held within 0..1. A steady 0.1 gives 0.4,
// and an RMS of 0.25 or more already reads 1. An empty span gives 0, which avoids a division by
// zero.
float level(std::span<const float> samples) {
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    const float rms = samples.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(samples.size()));
    return std::min(1.0f, std::max(0.0f, 4.0f * rms));
}

}  // namespace

PassthroughNoiseCancellation::PassthroughNoiseCancellation(std::string model_source)
    : model_source_(std::move(model_source)) {}

void PassthroughNoiseCancellation::refresh_active() {
    const bool any = nc_enabled_ || vad_enabled_ || gate_settings_.enabled;
    if (any) LOG_DEBUG(kNoiseLogTarget, "NoiseCancellation processing requested but no model is loaded");
    active_ = false;
}

void PassthroughNoiseCancellation::load_model(const std::optional<std::string>& model_name) {
    LOG_INFO(kNoiseLogTarget,
             fmt::format("NoiseCancellation: loading model {} from {}",
                         model_name ? "Some(" + base::quote_text(*model_name) + ")" : std::string("None"), model_source_));
    LOG_WARN(kNoiseLogTarget, "NoiseCancellation: model load failed (non-fatal); continuing in bypass mode");
    refresh_active();
}

void PassthroughNoiseCancellation::set_enabled(bool enabled) {
    LOG_INFO(kNoiseLogTarget, fmt::format("NoiseCancellation: set enabled = {}", enabled));
    nc_enabled_ = enabled;
    refresh_active();
}

void PassthroughNoiseCancellation::set_vad_enabled(bool enabled) {
    LOG_INFO(kNoiseLogTarget, fmt::format("NoiseCancellation: set VAD enabled = {}", enabled));
    vad_enabled_ = enabled;
    refresh_active();
}

void PassthroughNoiseCancellation::set_vad_gate(const VadGateSettings& settings) {
    LOG_INFO(kNoiseLogTarget, fmt::format("NoiseCancellation: set VAD gate enabled={} threshold={:.2f} release_ms={}",
                                          settings.enabled, settings.threshold, settings.release_ms));
    gate_settings_ = settings;
    refresh_active();
}

// Clears only what belongs to the audio; the switches and gate settings stay.
void PassthroughNoiseCancellation::reset_stream_state() {
    frame_buffer_.fill(0.0f);
    latest_metrics_ = AudioMetrics{};
}

void PassthroughNoiseCancellation::unload_model() { refresh_active(); }

void PassthroughNoiseCancellation::process_frame(std::span<const std::int16_t> input, std::span<float> output,
                                                 bool want_metrics, bool /*want_bands*/, VisualizationSender*) {
    if (output.empty()) return;
    const std::size_t n = std::min(input.size(), kFrameSamples);
    for (std::size_t i = 0; i < n; ++i) frame_buffer_[i] = static_cast<float>(input[i]) * (1.0f / 32768.0f);
    // A short input is padded with silence, or the tail of the previous frame would be heard
    // again: 100 samples in leave 380 zeros.
    std::fill(frame_buffer_.begin() + static_cast<std::ptrdiff_t>(n), frame_buffer_.end(), 0.0f);
    const std::size_t m = std::min(output.size(), kFrameSamples);
    std::copy_n(frame_buffer_.begin(), m, output.begin());
    if (output.size() > kFrameSamples) std::fill(output.begin() + kFrameSamples, output.end(), 0.0f);
    // Without the request the earlier readings stay as they were. Input and output level are equal
    // because the samples are.
    if (want_metrics) {
        const std::span<const float> frame(frame_buffer_.data(), m);
        latest_metrics_ = AudioMetrics{};
        latest_metrics_.in_use = true;
        latest_metrics_.input_level = level(frame);
        latest_metrics_.output_level = latest_metrics_.input_level;
    }
}

}  // namespace ostrelle::audio
