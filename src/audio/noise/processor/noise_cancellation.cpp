/*
 * Turns each 16-bit frame into floats in frame_buffer_, then hands it to the loaded runtime or
 * copies it straight to the output. The setters, load_model and unload_model change the requests
 * or the runtime and end in refresh_active, which caches in active_ the choice that process_frame
 * reads. The requested settings live here rather than in the runtime, so they survive a failed
 * load or an unload and are applied again to the next model.
 */
#include "audio/noise/processor/noise_cancellation.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/noise/log_target.h"
#include "logging/log.h"

namespace ostrelle::audio::noise {

namespace {

// Failed steps in a row that are logged; later ones are not.
constexpr std::uint32_t kLoggedFailures = 3;

std::string debug_name(const std::optional<std::string>& name) {
    return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

}  // namespace

NoiseCancellation::NoiseCancellation(std::string model_source, ModelLoader loader)
    : model_source_(std::move(model_source)), loader_(std::move(loader)) {}

// Must run after every change to a request flag or to runtime_, or process_frame goes on with a
// stale choice. The debug line appears only when something is requested and no model is there.
void NoiseCancellation::refresh_active() {
    const bool any = any_requested();
    if (!any || runtime_) {
        active_ = runtime_ && any;
        return;
    }
    LOG_DEBUG(kNoiseLogTarget, "NoiseCancellation processing requested but no model is loaded");
    active_ = false;
}

// Dereferences runtime_ unchecked, so callers make sure of a model first.
void NoiseCancellation::apply_vad_flag() { runtime_->set_vad_enabled(vad_enabled_); }

// `was_on` has to be read before the caller changes its flag. While nothing is requested the
// runtime gets no frames and still holds audio from before the pause, so going from off to on
// clears it. Adding observation while suppression already runs is no such change, and the stream
// continues unbroken.
void NoiseCancellation::restart_if_switched_on(bool was_on) {
    if (runtime_ && !was_on && any_requested()) runtime_->reset_stream();
}

void NoiseCancellation::load_model(const std::optional<std::string>& model_name) {
    LOG_INFO(kNoiseLogTarget,
             fmt::format("NoiseCancellation: loading model {} from {}", debug_name(model_name), model_source_));
    auto loaded = loader_(model_name);
    if (!loaded) {
        LOG_WARN(kNoiseLogTarget, "NoiseCancellation: model load failed (non-fatal); continuing in bypass mode");
        last_load_error_ = loaded.error();
        // A failed load also drops the model that was running before, so bypass follows even if
        // the earlier one worked.
        runtime_.reset();
        refresh_active();
        return;
    }
    last_load_error_.reset();
    LOG_INFO(kNoiseLogTarget, "NoiseCancellation: model loaded successfully");
    runtime_ = std::move(*loaded);
    // A new runtime starts with observation and gate off, whatever was requested before the load.
    apply_vad_flag();
    runtime_->configure_voice_gate(limited_gate_config(gate_settings_));
    failure_count_ = 0;
    recovering_ = false;
    refresh_active();
}

void NoiseCancellation::set_enabled(bool enabled) {
    LOG_INFO(kNoiseLogTarget, fmt::format("NoiseCancellation: set enabled = {}", enabled));
    const bool was_on = any_requested();
    nc_enabled_ = enabled;
    restart_if_switched_on(was_on);
    refresh_active();
}

void NoiseCancellation::set_vad_enabled(bool enabled) {
    LOG_INFO(kNoiseLogTarget, fmt::format("NoiseCancellation: set VAD enabled = {}", enabled));
    const bool was_on = any_requested();
    vad_enabled_ = enabled;
    if (runtime_) {
        apply_vad_flag();
        restart_if_switched_on(was_on);
    }
    refresh_active();
}

void NoiseCancellation::set_vad_gate(const VadGateSettings& settings) {
    LOG_INFO(kNoiseLogTarget, fmt::format("NoiseCancellation: set VAD gate enabled={} threshold={:.2f} release_ms={}",
                                          settings.enabled, settings.threshold, settings.release_ms));
    const bool was_on = any_requested();
    gate_settings_ = settings;
    if (runtime_) {
        // The runtime gets the limited values, while gate_settings_ keeps them as they were given.
        runtime_->configure_voice_gate(limited_gate_config(settings));
        restart_if_switched_on(was_on);
    }
    refresh_active();
}

// Clears audio state and the failure run, but keeps the model, the requests and the last load
// error.
void NoiseCancellation::reset_stream_state() {
    if (runtime_) runtime_->reset_stream();
    analyzer_.reset();
    frame_buffer_.fill(0.0f);
    latest_metrics_ = AudioMetrics{};
    failure_count_ = 0;
    recovering_ = false;
}

void NoiseCancellation::unload_model() {
    runtime_.reset();
    refresh_active();
}

// Needs frame_buffer_ filled and `m` no larger than kHop. The copy is the current frame, without
// the model's six-hop delay.
void NoiseCancellation::pass_through(std::span<float> output, std::size_t m, bool want_metrics, bool want_bands) {
    std::copy_n(frame_buffer_.begin(), m, output.begin());
    if (!want_metrics) return;
    const std::span<const float> samples(frame_buffer_.data(), m);
    latest_metrics_ = want_bands ? compute_passthrough_metrics(analyzer_, samples)
                                 : compute_level_metrics(samples, samples, false);
}

void NoiseCancellation::process_frame(std::span<const std::int16_t> input, std::span<float> output, bool want_metrics,
                                      bool want_bands, visualization::VisualizationSender* visualization) {
    if (output.empty()) return;
    const std::size_t n = std::min(input.size(), kHop);
    // Dividing by 32768 maps -32768 to exactly -1.0 and 16384 to 0.5; 32767 stays just below 1.0.
    for (std::size_t i = 0; i < n; ++i) frame_buffer_[i] = static_cast<float>(input[i]) / 32768.0f;
    std::fill(frame_buffer_.begin() + static_cast<std::ptrdiff_t>(n), frame_buffer_.end(), 0.0f);
    const std::size_t m = std::min(output.size(), kHop);

    if (!active_ || !runtime_) {
        pass_through(output, m, want_metrics, want_bands);
    } else if (!run_noise_model(*runtime_, frame_buffer_, output, nc_enabled_, want_metrics, want_bands, visualization)) {
        ++failure_count_;
        recovering_ = true;
        // If two pairs fail in succession, the count goes 1, stays 1 over the first hop of the
        // next pair, then becomes 2. From the fourth failure on, nothing is logged until a pair
        // completes.
        if (failure_count_ <= kLoggedFailures)
            LOG_ERROR(kNoiseLogTarget, "NoiseCancellation: processing failed; bypassing");
        pass_through(output, m, want_metrics, want_bands);
    } else if (runtime_->pair_pending() && recovering_) {
        // The model's hop after a failed pair is silence: the frame plays unprocessed instead, and
        // only a pair that completes clears the run of failures.
        pass_through(output, m, want_metrics, want_bands);
    } else {
        if (!runtime_->pair_pending()) {
            failure_count_ = 0;
            recovering_ = false;
        }
        if (want_metrics) latest_metrics_ = runtime_->latest_metrics();
    }
    if (output.size() > kHop) std::fill(output.begin() + kHop, output.end(), 0.0f);
}

}  // namespace ostrelle::audio::noise
