// The noise processor's interface with audio passed through unchanged: no model is ever loaded,
// so every frame leaves as it came, without delay. The DSP worker names it through the alias
// NoiseCancellation (dsp_worker.h); the model-based processor takes its place there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/dsp/audio_metrics.h"
#include "audio/dsp/vad_gate_settings.h"
#include "audio/dsp/visualization.h"

namespace ostrelle::audio {

inline constexpr std::string_view kNoiseLogTarget = "ostrelle::audio::noise";

class PassthroughNoiseCancellation {
public:
    explicit PassthroughNoiseCancellation(std::string model_source);

    // Logs the attempt; without a model the processor stays in bypass.
    void load_model(const std::optional<std::string>& model_name);
    void set_enabled(bool enabled);
    void set_vad_enabled(bool enabled);
    void set_vad_gate(const VadGateSettings& settings);
    void reset_stream_state();
    // 480 samples of input in, `output` filled at full scale +-1.0 (beyond 480: zeros).
    void process_frame(std::span<const std::int16_t> input, std::span<float> output, bool want_metrics,
                       bool want_bands, VisualizationSender* visualization);
    bool is_active() const { return active_; }
    void unload_model();

    const AudioMetrics& latest_metrics() const { return latest_metrics_; }
    const VadGateSettings& gate_settings() const { return gate_settings_; }

private:
    void refresh_active();

    std::string model_source_;
    std::array<float, kFrameSamples> frame_buffer_{};
    AudioMetrics latest_metrics_;
    VadGateSettings gate_settings_;
    bool nc_enabled_ = false;
    bool vad_enabled_ = false;
    bool active_ = false;
};

}  // namespace ostrelle::audio
