// The per-frame signal path of a loaded noise model: collect two hops, analyse them into ERB and
// complex features, run the model once per pair with its recurrent state, apply its band gains
// and deep-filter taps, resynthesise by overlap-add, gate, and hand out one hop per call, six
// hops (2,880 samples) behind the input.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/noise/fft/fft.h"
#include "audio/noise/filterbank/erb_filterbank.h"
#include "audio/noise/filterbank/metrics.h"
#include "audio/noise/model/inference_session.h"
#include "audio/noise/vad/vad_step.h"
#include "audio/noise/vad/voice_gate.h"
#include "audio/visualization/visualization_frame.h"
#include "base/error.h"

namespace ostrelle::audio::noise {

// The fixed contract the step is built for.
inline constexpr std::size_t kDfBins = 96;
inline constexpr std::size_t kDfOrder = 7;
inline constexpr std::size_t kLookahead = 4;
inline constexpr std::size_t kHistorySlots = 16;
inline constexpr std::size_t kMaskValues = 2 * kErbBands;                 // [hop][band]
inline constexpr std::size_t kDfCoefValues = 2 * kDfBins * kDfOrder * 2;  // [hop][bin][tap][re, im]
// The f32 nearest to e^-0.01 (bits 0x3F7D73E8): the smoothing of both feature normalisations.
// The model mirrors it, so it must be exactly this value.
inline constexpr float kNormAlpha = 0.99004984f;
static_assert(std::bit_cast<std::uint32_t>(kNormAlpha) == 0x3F7D73E8u);

// The model's inputs in the order they are passed; the last six are recurrent state.
enum ModelInput : std::size_t { FeatErb, FeatSpec, HEnc, HErb, HDf, HistErbConv0, HistDfConv0, HistDfConvp };
inline constexpr std::size_t kModelInputs = 8;
inline constexpr std::size_t kStateInputs = 6;

struct TensorSpec {
    const char* name;
    std::array<std::int64_t, 5> shape;
    std::size_t rank;
    std::size_t elements;
};
extern const std::array<TensorSpec, kModelInputs> kModelInputSpecs;
// Paired with the six state inputs, in the same order.
extern const std::array<const char*, kStateInputs> kStateOutputNames;
inline constexpr const char* kMaskOutput = "erb_mask";
inline constexpr const char* kCoefOutput = "df_coefs";
inline constexpr const char* kEmbOutput = "emb";

// Every field of a running stream. Buffers have fixed sizes chosen at construction; nothing on the
// per-frame path allocates.
class NoiseModelRuntime {
public:
    // A runtime over the noise session and, optionally, the sidecar, in its state at creation
    // (gate off, observation off).
    NoiseModelRuntime(std::unique_ptr<InferenceSession> session, std::unique_ptr<VadSidecar> sidecar);

    // One call per 480-sample frame; see run_noise_model.
    base::Status step(std::span<const float> input, std::span<float> output, bool enhance, bool want_metrics,
                      bool want_bands, visualization::VisualizationSender* visualization);

    // Back to the start of a stream without touching the sessions.
    void reset_stream();

    // Observation requested. Switching it on while the gate is off restarts the sidecar's state.
    void set_vad_enabled(bool enabled);
    bool vad_enabled() const { return vad_enabled_; }

    // The gate's settings (already limited), or off.
    void configure_voice_gate(std::optional<GateConfig> config);
    const VoiceGateState& gate() const { return gate_; }

    bool has_sidecar() const { return sidecar_ != nullptr; }
    InferenceSession& session() { return *session_; }
    VadSidecar* sidecar() { return sidecar_.get(); }
    const AudioMetrics& latest_metrics() const { return latest_metrics_; }
    const VadProbabilities& vad_probabilities() const { return vad_; }
    std::int64_t hop_counter() const { return hop_counter_; }
    // The last call only stored the first hop of a pair.
    bool pair_pending() const { return input_fill_ != 0; }

private:
    struct SpectrumHistory {
        std::array<std::array<Complex, kBins>, kHistorySlots> slots{};
        std::int64_t start = 0;
        std::size_t count = 0;

        void store(std::int64_t hop, const std::array<Complex, kBins>& spectrum);
        const std::array<Complex, kBins>& get(std::int64_t hop) const;
        void trim_before(std::int64_t keep);
    };

    void analyse_hop(std::size_t i, std::int64_t hop);
    base::Status call_model();
    void run_vad();
    void synthesise_hop(std::size_t i, std::int64_t target, bool enhanced, bool bands);
    void offer_frame(std::int64_t target, bool enhanced, visualization::VisualizationSender* sender);
    std::optional<float> shown_probability() const;
    void finish_pair();

    std::unique_ptr<InferenceSession> session_;
    std::unique_ptr<VadSidecar> sidecar_;
    std::array<const char*, 9> output_names_{};
    std::size_t output_count_ = 0;

    std::array<std::vector<float>, kModelInputs> io_;
    std::array<std::vector<float>, kModelInputs> initial_io_;
    std::array<float, kFftSize> window_;
    ErbFilterbank filterbank_;
    RealFft fft_{kFftSize};
    std::array<float, kHop> previous_hop_{};
    std::array<float, kErbBands> erb_norm_{};
    std::array<float, kErbBands> erb_norm_initial_{};
    std::array<float, kDfBins> unit_norm_{};
    std::array<float, kDfBins> unit_norm_initial_{};
    std::array<float, kFftSize> frame_buffer_{};
    std::array<Complex, kBins> bin_buffer_{};
    std::array<Complex, kBins> spectrum_{};
    SpectrumHistory history_;
    std::array<Complex, kBins> output_spectrum_{};
    std::array<float, kMaskValues> mask_{};
    std::array<float, kDfCoefValues> coefs_{};
    std::array<float, kFftSize> overlap_sum_{};
    std::array<float, kFftSize> overlap_weight_{};
    // The last input hops as they came, by hop number: a hop that no enhanced frame touches is
    // handed out from here, so that it leaves exactly as it came rather than up to rounding.
    static constexpr std::size_t kRawHops = 8;
    std::array<float, kRawHops * kHop> raw_hops_{};
    bool previous_frame_enhanced_ = false;
    std::int64_t hop_counter_ = 0;
    std::array<float, 2 * kHop> input_pair_{};
    std::size_t input_fill_ = 0;
    std::array<float, 2 * kHop> output_pair_{};
    std::size_t read_position_ = 0;
    std::size_t available_ = 0;
    BandEnergies energy_in_{};
    BandEnergies energy_out_{};
    AudioMetrics latest_metrics_;
    VadProbabilities vad_;
    VoiceGateState gate_;
    std::uint32_t vad_failures_ = 0;
    bool vad_enabled_ = false;
    bool want_metrics_ = false;
    bool want_bands_ = false;
    std::optional<bool> enhance_;
    visualization::VisualizationFrame frame_;
};

// The model step for one frame: `input` and `output` hold at least 480 samples (only the first
// 480 are used). `enhance` false passes the audio through the same delay unchanged. Fails without
// touching the runtime when either is short; a failure after the pair is complete makes the next
// call return silence and leaves `output` unwritten.
inline base::Status run_noise_model(NoiseModelRuntime& runtime, std::span<const float> input, std::span<float> output,
                                    bool enhance, bool want_metrics, bool want_bands,
                                    visualization::VisualizationSender* visualization) {
    return runtime.step(input, output, enhance, want_metrics, want_bands, visualization);
}

}  // namespace ostrelle::audio::noise
