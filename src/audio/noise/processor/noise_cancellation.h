// The noise suppression processor: one 480-sample frame of 16-bit audio in, 480 float samples out,
// through the loaded noise model while processing is active, unchanged otherwise. Loading never
// stops the program: without a model every frame passes through (bypass).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/noise/filterbank/metrics.h"
#include "audio/noise/log_target.h"
#include "audio/noise/model/noise_model.h"
#include "audio/noise/vad/voice_gate.h"
#include "audio/visualization/visualization_frame.h"
#include "base/error.h"
#include "platform/platform.h"

namespace ostrelle::audio::noise {

// Loads a model by name (none: the manifest's default) into a ready runtime.
using ModelLoader = std::function<base::Result<std::unique_ptr<NoiseModelRuntime>>(const std::optional<std::string>&)>;

// The label the program passes for the models carried inside it.
inline constexpr const char* kEmbeddedModelSource = "<embedded encrypted models>";

// The models carried in the program: the embedded store through ONNX Runtime, found on this
// process's platform or on the given one (which must outlive the loader).
ModelLoader embedded_model_loader();
ModelLoader embedded_model_loader(platform::Platform& platform);

class NoiseCancellation {
public:
    // Loads from the embedded store through ONNX Runtime.
    explicit NoiseCancellation(std::string model_source);
    NoiseCancellation(std::string model_source, ModelLoader loader);

    void load_model(const std::optional<std::string>& model_name = std::nullopt);
    void set_enabled(bool enabled);
    void set_vad_enabled(bool enabled);
    void set_vad_gate(const VadGateSettings& settings);
    void reset_stream_state();
    void unload_model();

    // `input` is padded with zeros to 480 samples; `output` (normally 480) receives 480 float
    // samples at full scale ±1.0, zeros beyond. Allocates nothing and never blocks.
    void process_frame(std::span<const std::int16_t> input, std::span<float> output, bool want_metrics,
                       bool want_bands, visualization::VisualizationSender* visualization);

    // A model is loaded and at least one of noise suppression, observation or the gate is on.
    bool is_active() const { return active_; }
    bool has_model() const { return runtime_ != nullptr; }
    // The display metrics of the last call that asked for them.
    const AudioMetrics& latest_metrics() const { return latest_metrics_; }
    const VadGateSettings& gate_settings() const { return gate_settings_; }
    std::uint32_t failure_count() const { return failure_count_; }
    // Why the last load failed, with its causes (the log line leaves it out); none after a success.
    const std::optional<base::Error>& last_load_error() const { return last_load_error_; }
    // For tests and tools that look inside the model.
    NoiseModelRuntime* runtime() { return runtime_.get(); }

private:
    bool any_requested() const { return nc_enabled_ || vad_enabled_ || gate_settings_.enabled; }
    void refresh_active();
    void apply_vad_flag();
    void restart_if_switched_on(bool was_on);
    void pass_through(std::span<float> output, std::size_t m, bool want_metrics, bool want_bands);

    std::string model_source_;
    ModelLoader loader_;
    SpectrumAnalyzer analyzer_;
    std::array<float, kHop> frame_buffer_{};
    AudioMetrics latest_metrics_;
    std::unique_ptr<NoiseModelRuntime> runtime_;
    std::optional<base::Error> last_load_error_;
    VadGateSettings gate_settings_;
    std::uint32_t failure_count_ = 0;
    // A pair failed and no pair has completed since.
    bool recovering_ = false;
    bool nc_enabled_ = false;
    bool vad_enabled_ = false;
    bool active_ = false;
};

}  // namespace ostrelle::audio::noise
