/*
 * Runs the noise model over a stream of 480-sample hops, two hops per model call. Each full pair
 * is windowed, transformed and normalised into features; the model's mask and filter coefficients
 * then shape earlier spectra held in the history, and overlap-add turns those back into samples.
 * The model's recurrent state, the running norms, the spectrum history and the overlap buffers all
 * carry over between pairs, so hops must arrive in order. Voice detection and the gate work on
 * each pair after the model run, and finished audio is handed out one hop per call.
 */
#include "audio/noise/model/noise_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/noise/log_target.h"
#include "logging/log.h"

namespace ostrelle::audio::noise {

// The position in this table is the index into `io_`. Only the first `rank` dimensions count, and
// `elements` is their product: 1·1·2·32 = 64 for feat_erb.
const std::array<TensorSpec, kModelInputs> kModelInputSpecs = {{
    {"feat_erb", {1, 1, 2, 32, 0}, 4, 64},
    {"feat_spec", {1, 1, 2, 96, 2}, 5, 384},
    {"h_enc", {3, 8, 64, 0, 0}, 3, 1536},
    {"h_erb", {3, 8, 64, 0, 0}, 3, 1536},
    {"h_df", {3, 8, 64, 0, 0}, 3, 1536},
    {"hist_erb_conv0", {1, 1, 3, 32, 0}, 4, 96},
    {"hist_df_conv0", {1, 2, 3, 96, 0}, 4, 576},
    {"hist_df_convp", {1, 64, 5, 96, 0}, 4, 30720},
}};

// Same order as the state inputs from h_enc on: output 2 + s is copied back into input HEnc + s by
// position, so the two lists must change together.
const std::array<const char*, kStateInputs> kStateOutputNames = {
    "new_h_enc", "new_h_erb", "new_h_df", "new_hist_erb_conv0", "new_hist_df_conv0", "new_hist_df_convp",
};

namespace {

// Hops the model is not run for after a reset: the first two pairs.
constexpr std::int64_t kWarmupHops = 4;
constexpr std::uint32_t kLoggedFailures = 3;

// Stands in for hops the history does not hold, so callers need no check at the start of a stream.
const std::array<Complex, kBins> kSilentSpectrum{};

}  // namespace

// --- spectrum history --------------------------------------------------------------------------

void NoiseModelRuntime::SpectrumHistory::store(std::int64_t hop, const std::array<Complex, kBins>& spectrum) {
    // Hops are numbered from 0 and share slots by remainder, so storing one more than the capacity
    // overwrites the oldest.
    slots[static_cast<std::size_t>(hop % static_cast<std::int64_t>(kHistorySlots))] = spectrum;
    // The next hop in sequence is start + count. A later number means hops were skipped, and the
    // run starts afresh so that it never spans a gap.
    if (count == 0 || hop > start + static_cast<std::int64_t>(count)) {
        start = hop;
        count = 1;
    } else if (count < kHistorySlots) {
        ++count;
    } else {
        // The slot just written belonged to the oldest hop, so the range slides on by one.
        ++start;
    }
}

const std::array<Complex, kBins>& NoiseModelRuntime::SpectrumHistory::get(std::int64_t hop) const {
    // The range check matters because trimmed slots keep their old contents.
    if (hop < start || hop >= start + static_cast<std::int64_t>(count)) return kSilentSpectrum;
    return slots[static_cast<std::size_t>(hop % static_cast<std::int64_t>(kHistorySlots))];
}

void NoiseModelRuntime::SpectrumHistory::trim_before(std::int64_t keep) {
    // Clamped to 0..count, so an early `keep` drops nothing. With start 2, count 5 and keep 4, two
    // hops go: start becomes 4 and count 3.
    const std::int64_t drop = std::min<std::int64_t>(static_cast<std::int64_t>(count), std::max<std::int64_t>(keep - start, 0));
    start += drop;
    count -= static_cast<std::size_t>(drop);
}

// --- construction and resets -------------------------------------------------------------------

NoiseModelRuntime::NoiseModelRuntime(std::unique_ptr<InferenceSession> session, std::unique_ptr<VadSidecar> sidecar)
    : session_(std::move(session)),
      sidecar_(std::move(sidecar)),
      window_(hann_window()),
      filterbank_(build_erb_filterbank()),
      frame_(visualization::ModelVisualizationFrame{}) {
    for (std::size_t i = 0; i < kModelInputs; ++i) {
        initial_io_[i].assign(kModelInputSpecs[i].elements, 0.0f);
        io_[i] = initial_io_[i];
    }
    for (std::size_t b = 0; b < kErbBands; ++b) {
        // Starting level of the running mean, falling in a straight line from −60 dB in band 0 to
        // −90 dB in band 31.
        erb_norm_initial_[b] = -60.0f - 30.0f * static_cast<float>(b) / 31.0f;
    }
    for (std::size_t k = 0; k < kDfBins; ++k) {
        // From 0.001 at bin 0 down to 0.0001 at bin 95.
        unit_norm_initial_[k] = 0.001f - 0.0009f * static_cast<float>(k) / 95.0f;
    }
    erb_norm_ = erb_norm_initial_;
    unit_norm_ = unit_norm_initial_;
    output_names_[0] = kMaskOutput;
    output_names_[1] = kCoefOutput;
    for (std::size_t s = 0; s < kStateInputs; ++s) output_names_[2 + s] = kStateOutputNames[s];
    output_count_ = 2 + kStateInputs;
    // Requested last and only with a sidecar, which lets run_vad find it at output_count_ − 1
    // without moving the other outputs.
    if (sidecar_) output_names_[output_count_++] = kEmbOutput;
}

void NoiseModelRuntime::reset_stream() {
    // Copies into the existing vectors, so their sizes stay as the model's shapes need and nothing
    // is reallocated.
    for (std::size_t i = 0; i < kModelInputs; ++i) std::copy(initial_io_[i].begin(), initial_io_[i].end(), io_[i].begin());
    erb_norm_ = erb_norm_initial_;
    unit_norm_ = unit_norm_initial_;
    previous_hop_.fill(0.0f);
    frame_buffer_.fill(0.0f);
    bin_buffer_.fill(Complex{});
    spectrum_.fill(Complex{});
    history_ = SpectrumHistory{};
    output_spectrum_.fill(Complex{});
    mask_.fill(0.0f);
    coefs_.fill(0.0f);
    overlap_sum_.fill(0.0f);
    overlap_weight_.fill(0.0f);
    raw_hops_.fill(0.0f);
    previous_frame_enhanced_ = false;
    // Back at hop 0 the warm-up applies again, and the next pairs come out silent.
    hop_counter_ = 0;
    input_pair_.fill(0.0f);
    input_fill_ = 0;
    output_pair_.fill(0.0f);
    read_position_ = 0;
    available_ = 0;
    energy_in_.fill(0.0f);
    energy_out_.fill(0.0f);
    enhance_.reset();
    want_metrics_ = want_bands_ = false;
    latest_metrics_ = AudioMetrics{};
    vad_failures_ = 0;
    if (sidecar_) {
        sidecar_->zero_state();
        vad_.clear();
    }
    gate_.reopen();
}

void NoiseModelRuntime::set_vad_enabled(bool enabled) {
    if (vad_enabled_ == enabled) return;
    vad_enabled_ = enabled;
    // With the gate off the sidecar has been idle, so its state belongs to older audio and is
    // cleared. With the gate on it has been running all along and its state is still current.
    if (enabled && gate_.mode == GateMode::Off && sidecar_) {
        sidecar_->zero_state();
        vad_.clear();
    }
}

void NoiseModelRuntime::configure_voice_gate(std::optional<GateConfig> config) {
    gate_.configure(config, has_sidecar());
}

// --- one call ----------------------------------------------------------------------------------

base::Status NoiseModelRuntime::step(std::span<const float> input, std::span<float> output, bool enhance,
                                     bool want_metrics, bool want_bands,
                                     visualization::VisualizationSender* visualization) {
    // Both sizes are checked before any state changes, so a refused call leaves the stream where
    // it was.
    if (input.size() < kHop) return base::fail(fmt::format("input hop has {} samples, expected {}", input.size(), kHop));
    if (output.size() < kHop) {
        return base::fail(fmt::format("output hop has {} samples, expected {}", output.size(), kHop));
    }

    // The first hop decides for the whole pair, since both hops share one model run; a change on
    // the second hop waits for the next pair.
    if (input_fill_ == 0) enhance_ = enhance;
    std::copy_n(input.begin(), kHop, input_pair_.begin() + static_cast<std::ptrdiff_t>(input_fill_));
    input_fill_ += kHop;
    // A request made on either hop is honoured when the pair completes.
    want_metrics_ = want_metrics_ || want_metrics;
    want_bands_ = want_bands_ || want_bands;

    if (input_fill_ == 2 * kHop) {
        const bool enhanced = enhance_.value_or(enhance);
        enhance_.reset();
        const std::int64_t first = hop_counter_;
        analyse_hop(0, first);
        analyse_hop(1, first + 1);
        // Advanced before the model runs, so a failed pair still uses up its hop numbers and the
        // history stays consecutive.
        hop_counter_ = first + 2;
        output_pair_.fill(0.0f);
        read_position_ = 0;
        available_ = 2 * kHop;

        // The pairs starting at hops 0 and 2 stay silent, but their analysis has already fed the
        // norms, the raw hops and the history.
        if (first < kWarmupHops) {
            if (want_metrics_) latest_metrics_ = compute_level_metrics(input_pair_, output_pair_, enhanced);
        } else {
            if (auto called = call_model(); !called) {
                // On failure the pair is closed and its output discarded, so the next call starts
                // a new pair. This return comes before anything is written to `output`.
                finish_pair();
                read_position_ = available_ = 0;
                return called;
            }
            // Must follow the model run, because it reads an output of that run.
            run_vad();
            const bool bands = want_metrics_ && want_bands_;
            if (bands) {
                // synthesise_hop adds to these, so they start from zero for each pair.
                energy_in_.fill(0.0f);
                energy_out_.fill(0.0f);
            }
            for (std::size_t i = 0; i < 2; ++i) {
                const std::int64_t target = first - static_cast<std::int64_t>(kLookahead) + static_cast<std::int64_t>(i);
                // The hops must be made in order, as each one completes the overlap left by the
                // one before.
                synthesise_hop(i, target, enhanced, bands);
                const std::optional<float> p = vad_.hops ? std::optional<float>((*vad_.hops)[i]) : std::nullopt;
                // The gate works in place on the finished samples. The output levels measured
                // below therefore include it, while the band energies, taken during synthesis, do
                // not.
                gate_.process_hop(p, has_sidecar(), std::span<float>(output_pair_).subspan(i * kHop, kHop));
                if (i == 1 && visualization != nullptr) offer_frame(target, enhanced, visualization);
            }
            if (want_metrics_) {
                latest_metrics_ = bands ? compute_band_metrics(input_pair_, output_pair_, energy_in_, energy_out_, enhanced, 2.0f)
                                        : compute_level_metrics(input_pair_, output_pair_, enhanced);
                latest_metrics_.vad_probability = shown_probability();
                latest_metrics_.vad_gate_open = gate_.shown_state();
            }
        }
        finish_pair();
    }

    // Call 1 finds nothing ready and gets silence. Call 2 completes the pair and takes its first
    // hop, call 3 takes the second while filling the next pair, so pairing costs one hop of delay.
    if (available_ - read_position_ < kHop) {
        std::fill_n(output.begin(), kHop, 0.0f);
    } else {
        std::copy_n(output_pair_.begin() + static_cast<std::ptrdiff_t>(read_position_), kHop, output.begin());
        read_position_ += kHop;
        if (read_position_ == available_) read_position_ = available_ = 0;
    }
    return {};
}

void NoiseModelRuntime::finish_pair() {
    input_fill_ = 0;
    want_metrics_ = want_bands_ = false;
}

void NoiseModelRuntime::analyse_hop(std::size_t i, std::int64_t hop) {
    const float* samples = input_pair_.data() + i * kHop;
    // Frame `hop` spans the previous hop and this one, each under its half of the window; the
    // previous hop is replaced only after it has been used.
    for (std::size_t n = 0; n < kHop; ++n) {
        frame_buffer_[n] = previous_hop_[n] * window_[n];
        frame_buffer_[kHop + n] = samples[n] * window_[kHop + n];
    }
    std::copy_n(samples, kHop, previous_hop_.begin());
    std::copy_n(samples, kHop, raw_hops_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(hop) % kRawHops * kHop));
    fft_.forward(frame_buffer_, bin_buffer_);

    std::array<float, kBins> power;
    for (std::size_t k = 0; k < kBins; ++k) {
        // Division by √960 here and again after the inverse makes up the 1/960 that the
        // unnormalised transforms leave out.
        spectrum_[k] = {bin_buffer_[k].re / kSqrtFftSize, bin_buffer_[k].im / kSqrtFftSize};
        power[k] = norm(spectrum_[k]);
    }
    const float one_minus_alpha = 1.0f - kNormAlpha;
    float* feat_erb = io_[FeatErb].data() + i * kErbBands;
    for (std::size_t b = 0; b < kErbBands; ++b) {
        const BandList& band = filterbank_.bands[b];
        // The added 1e-10 puts silence at −100 dB, the same value an empty band gets.
        const float db = band.empty() ? -100.0f : 10.0f * std::log10(band_energy(band, power.data()) + 1e-10f);
        // The mean is updated first, so the current hop already counts in it. A band at −40 dB
        // over a mean of −60 dB gives a feature of 0.5.
        erb_norm_[b] = erb_norm_[b] * kNormAlpha + db * one_minus_alpha;
        feat_erb[b] = (db - erb_norm_[b]) / 40.0f;
    }
    float* feat_spec = io_[FeatSpec].data() + i * 2 * kDfBins;
    for (std::size_t k = 0; k < kDfBins; ++k) {
        const float magnitude = std::hypot(spectrum_[k].re, spectrum_[k].im);
        unit_norm_[k] = unit_norm_[k] * kNormAlpha + magnitude * one_minus_alpha;
        // Divides by the root of the running mean magnitude; the floor keeps the divisor at 1e-6
        // or more in silence.
        const float d = std::sqrt(std::max(unit_norm_[k], 1e-12f));
        feat_spec[2 * k] = spectrum_[k].re / d;
        feat_spec[2 * k + 1] = spectrum_[k].im / d;
    }
    history_.store(hop, spectrum_);
}

base::Status NoiseModelRuntime::call_model() {
    std::array<TensorInput, kModelInputs> inputs;
    for (std::size_t i = 0; i < kModelInputs; ++i) {
        const TensorSpec& spec = kModelInputSpecs[i];
        // The tensors only point into `io_`, which must not change until the run returns.
        inputs[i] = TensorInput{spec.name, std::span<const std::int64_t>(spec.shape.data(), spec.rank), io_[i]};
    }
    if (auto ran = session_->run(inputs, std::span<const char* const>(output_names_.data(), output_count_)); !ran) {
        return ran;
    }
    auto mask = session_->float_output(0);
    if (!mask) return base::fail("Failed to extract erb_mask tensor");
    auto coefs = session_->float_output(1);
    if (!coefs) return base::fail("Failed to extract coefficient tensor");
    // Sizes are checked before copying because the destinations have a fixed size.
    if (mask->size() != kMaskValues) {
        return base::fail(fmt::format("erb_mask expected {} floats, got {}", kMaskValues, mask->size()));
    }
    if (coefs->size() != kDfCoefValues) {
        return base::fail(fmt::format("df_coefs expected {} floats, got {}", kDfCoefValues, coefs->size()));
    }
    std::copy(mask->begin(), mask->end(), mask_.begin());
    std::copy(coefs->begin(), coefs->end(), coefs_.begin());
    for (std::size_t s = 0; s < kStateInputs; ++s) {
        std::vector<float>& state = io_[HEnc + s];
        auto out = session_->float_output(2 + s);
        if (!out) return base::fail(fmt::format("Failed to extract {} tensor", kStateOutputNames[s]));
        if (out->size() != state.size()) {
            return base::fail(fmt::format("state {} expected {} floats, got {}", kModelInputSpecs[HEnc + s].name,
                                          state.size(), out->size()));
        }
        // This run's state becomes the next run's input. The two feature tensors are instead
        // rewritten by analyse_hop for each pair.
        std::copy(out->begin(), out->end(), state.begin());
    }
    return {};
}

void NoiseModelRuntime::run_vad() {
    // The sidecar is needed if either the display or the gate wants a probability.
    if (!sidecar_ || (!vad_enabled_ && gate_.mode == GateMode::Off)) return;
    if (run_vad_step(session_->float_output(output_count_ - 1), *sidecar_, vad_)) {
        vad_failures_ = 0;
        return;
    }
    // A failure costs only the probabilities: the gate is then given none for this pair, and the
    // audio goes on.
    vad_.clear();
    ++vad_failures_;
    // Counts failures in a row, so a success allows three more warnings later.
    if (vad_failures_ <= kLoggedFailures) LOG_WARN(kNoiseLogTarget, "VAD inference failed (non-fatal)");
}

void NoiseModelRuntime::synthesise_hop(std::size_t i, std::int64_t target, bool enhanced, bool bands) {
    const std::array<Complex, kBins>& s_t = history_.get(target);
    if (enhanced) {
        const float* mask = mask_.data() + i * kErbBands;
        for (std::size_t k = 0; k < kBins; ++k) {
            float gain = 0.0f;
            // Weighted mean of the gains of the bands holding this bin: bin 0 has weight 1/2 in
            // bands 0 and 1, so masks of 0.2 and 0.6 give 0.4.
            for (const BandWeight& w : filterbank_.bin_map[k]) gain += w.weight * mask[w.band];
            output_spectrum_[k] = {gain * s_t[k].re, gain * s_t[k].im};
        }
        std::array<const Complex*, kDfOrder> taps;
        for (std::size_t j = 0; j < kDfOrder; ++j) {
            // Tap 2 is the target itself, with two earlier hops before it and the later ones after
            // it. Hops not in the history read as silence.
            taps[j] = history_.get(target - 2 + static_cast<std::int64_t>(j)).data();
        }
        const float* c = coefs_.data() + i * kDfBins * kDfOrder * 2;
        for (std::size_t k = 0; k < kDfBins; ++k) {
            Complex sum{};
            for (std::size_t j = 0; j < kDfOrder; ++j) {
                const float* cj = c + (k * kDfOrder + j) * 2;
                sum = sum + taps[j][k] * Complex{cj[0], cj[1]};
            }
            // Replaces the masked value in the lowest bins. The taps are the unmasked spectra, so
            // the mask has no effect here.
            output_spectrum_[k] = sum;
        }
    } else {
        output_spectrum_ = s_t;
    }

    if (bands) {
        for (std::size_t b = 0; b < kErbBands; ++b) {
            for (const BinWeight& w : filterbank_.bands[b]) {
                energy_in_[b] += w.weight * norm(s_t[w.bin]);
                energy_out_[b] += w.weight * norm(output_spectrum_[w.bin]);
            }
        }
    }

    // The next target is one later and its earliest tap lies two before that, at target − 1, so
    // anything older can go.
    history_.trim_before(std::max<std::int64_t>(target - 1, 0));

    fft_.inverse(output_spectrum_, frame_buffer_);
    for (std::size_t n = 0; n < kFftSize; ++n) {
        overlap_sum_[n] += frame_buffer_[n] / kSqrtFftSize * window_[n];
        // The window is applied at analysis and again here, so its squares are summed for the
        // division below. At n = 240 both frames contribute 0.25 and the weight is 0.5; at n = 0
        // it is 1.
        overlap_weight_[n] += window_[n] * window_[n];
    }
    float* out = output_pair_.data() + i * kHop;
    // The first half of frame `target` with the second half of frame `target` − 1: input hop
    // `target` − 1. When neither frame was enhanced that is the input itself.
    const std::int64_t source_hop = target - 1;
    // Both frames have to be unenhanced, because the overlap still holds half of the previous one.
    // At a switch the windowed overlap thus blends the two modes.
    if (!enhanced && !previous_frame_enhanced_) {
        if (source_hop < 0) {
            std::fill_n(out, kHop, 0.0f);
        } else {
            std::copy_n(raw_hops_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(source_hop) % kRawHops * kHop),
                        kHop, out);
        }
    } else {
        for (std::size_t n = 0; n < kHop; ++n) out[n] = overlap_sum_[n] / std::max(overlap_weight_[n], 1e-8f);
    }
    previous_frame_enhanced_ = enhanced;
    // The second half becomes the first half of the next overlap. This also runs when the input is
    // copied through, so a later switch finds a valid tail.
    for (std::size_t n = 0; n < kHop; ++n) {
        overlap_sum_[n] = overlap_sum_[kHop + n];
        overlap_weight_[n] = overlap_weight_[kHop + n];
        overlap_sum_[kHop + n] = 0.0f;
        overlap_weight_[kHop + n] = 0.0f;
    }
}

std::optional<float> NoiseModelRuntime::shown_probability() const {
    // The same condition as in run_vad, so no old probability is shown while the sidecar is idle.
    if (!sidecar_ || (gate_.mode == GateMode::Off && !vad_enabled_)) return std::nullopt;
    return vad_.latest;
}

void NoiseModelRuntime::offer_frame(std::int64_t target, bool enhanced, visualization::VisualizationSender* sender) {
    // A frame still waiting in the slot: the worker reads the newest only, so none is built.
    if (!sender->has_room()) return;
    auto& frame = std::get<visualization::ModelVisualizationFrame>(frame_);
    // Only the pair's second hop is shown. The spectrum below is the target's before mask and
    // filter, while the output samples are already gated.
    std::copy_n(input_pair_.begin() + kHop, kHop, frame.input.begin());
    std::copy_n(output_pair_.begin() + kHop, kHop, frame.output.begin());
    frame.spectrum = history_.get(target);
    frame.vad_probability = shown_probability();
    frame.active = enhanced;
    frame.gate_open = gate_.shown_state();
    (void)sender->try_send(frame_);
}

}  // namespace ostrelle::audio::noise
