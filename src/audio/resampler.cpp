/*
 * Converts 16-bit input at the device rate to the pipeline rate, one 10 ms chunk per call, with a
 * windowed-sinc filter. The constructor computes the filter table for a grid of fractional
 * positions; resample_block appends a chunk to the history, blends two neighbouring table rows for
 * each output and keeps the tail for the next call. Blocks must come in stream order, since
 * history and counters carry over.
 */
#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrelle::audio {

namespace {

// With the sample itself, 31 before and 32 after make a window of 64.
constexpr std::int64_t kHalfBefore = 31;  // taps before the output position's integer sample
constexpr std::int64_t kHalfAfter = 32;   // taps after it

// Close to 0 at both ends (0.00006) and 1 in the middle, which fades the sinc out at the edges of
// the window.
double blackman_harris(double x) {  // x in [0, 1]
    const double t = 2.0 * std::numbers::pi * x;
    return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t);
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

float dot(const float* coefficients, const float* samples) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < Resampler::kTaps; ++k) sum += coefficients[k] * samples[k];
    return sum;
}

}  // namespace

std::int16_t float_to_i16_truncating(float value) {
    // std::clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(value)) return 0;
    // Cuts towards zero: 0.5 becomes 16383.5 and then 16383, and -1.0 becomes -32767.
    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Resampler::Resampler(std::uint32_t device_rate)
    : rate_(device_rate),
      chunk_(device_rate / 100),
      cutoff_(kCutoff * std::min(1.0, static_cast<double>(kPipelineRate) / device_rate)) {
    build_table();
    history_.assign(chunk_ + kTaps + 2, 0.0f);
    // The stream starts in silence: the first output needs the 31 samples before index 0.
    held_ = kHalfBefore;
    // Input index of the first history sample. It is unsigned, so -31 wraps around; the signed
    // cast in resample_block restores it.
    base_ = static_cast<std::uint64_t>(-kHalfBefore);
    const double out_len = std::floor(static_cast<double>(chunk_) * ratio() + 10.0);
    const std::size_t capacity = out_len >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(out_len);
    out_float_.assign(capacity, 0.0f);
    out_.assign(capacity, 0);
}

void Resampler::build_table() {
    // One row more than there are phases, because the blend also reads row phase + 1 for the last
    // phase.
    table_.assign((kPhases + 1) * kTaps, 0.0f);
    for (std::size_t p = 0; p <= kPhases; ++p) {
        const double fraction = static_cast<double>(p) / kPhases;
        for (std::size_t k = 0; k < kTaps; ++k) {
            // Distance from the output position to input sample k of the window.
            const double x = fraction + static_cast<double>(kHalfBefore) - static_cast<double>(k);
            const double w = blackman_harris((x + kHalfAfter) / static_cast<double>(kTaps));
            table_[p * kTaps + k] = static_cast<float>(cutoff_ * sinc(cutoff_ * x) * w * w);
        }
    }
}

std::span<const std::int16_t> Resampler::resample_block(std::span<const std::int16_t> samples) {
    // Samples beyond one chunk are ignored, and a short block is filled up with silence and still
    // counts as a whole chunk.
    const std::size_t n = std::min(samples.size(), chunk_);
    float* in = history_.data() + held_;
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    std::fill(in + n, in + chunk_, 0.0f);
    held_ += chunk_;
    consumed_ += chunk_;
    const auto base = static_cast<std::int64_t>(base_);

    // Output j sits at input time j x rate / 48,000, kept as an exact fraction so that the output
    // rate is exactly 48,000 per second however long the stream runs.
    std::size_t made = 0;
    while (made < out_float_.size()) {
        const std::uint64_t numerator = produced_ * rate_;
        const auto whole = static_cast<std::int64_t>(numerator / kPipelineRate);
        // The window's last sample has not arrived yet. At 44,100 the first chunk of 441 stops at
        // whole = 409 after 446 outputs; the next one gives 480.
        if (whole + kHalfAfter >= static_cast<std::int64_t>(consumed_)) break;
        // Output 100 at 44,100 lies at 91.875: whole is 91, and the remainder selects the row
        // 0.875 of the way through the phases.
        const double position = static_cast<double>(numerator % kPipelineRate) * kPhases / kPipelineRate;
        const auto phase = static_cast<std::size_t>(position);
        const auto blend = static_cast<float>(position - static_cast<double>(phase));
        const float* window = history_.data() + (whole - kHalfBefore - base);
        const float a = dot(table_.data() + phase * kTaps, window);
        const float b = dot(table_.data() + (phase + 1) * kTaps, window);
        out_float_[made++] = a + blend * (b - a);
        ++produced_;
    }

    // Keep only the history the next output needs.
    const auto next_whole = static_cast<std::int64_t>(produced_ * rate_ / kPipelineRate);
    // The upper limit matters when one output step reaches beyond the held samples: everything
    // held is dropped, and the rest is skipped in later calls.
    const auto drop = static_cast<std::size_t>(std::clamp<std::int64_t>(next_whole - kHalfBefore - base, 0,
                                                                        static_cast<std::int64_t>(held_)));
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(drop),
              history_.begin() + static_cast<std::ptrdiff_t>(held_), history_.begin());
    held_ -= drop;
    base_ += drop;

    for (std::size_t i = 0; i < made; ++i) out_[i] = float_to_i16_truncating(out_float_[i]);
    // The span points into out_, which the next call overwrites.
    return {out_.data(), made};
}

base::Result<std::optional<Resampler>> create_resampler(std::uint32_t device_rate) {
    // An empty optional is a success: the rates match and no resampling is needed.
    if (device_rate == kPipelineRate) return std::optional<Resampler>();
    // Below 100 the chunk length rate / 100 would be 0.
    if (device_rate < 100) return base::fail("Failed to create resampler");
    return std::optional<Resampler>(std::in_place, device_rate);
}

}  // namespace ostrelle::audio
