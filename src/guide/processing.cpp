/*
 * Turns a recording into a before-and-after pair that shows what noise suppression does to it.
 * guide_process_recording runs the steps in a fixed order: decode, test for clipping, mix in the
 * environment, suppress, measure, encode. The mix changes the sample buffer in place, so the
 * "original" that is measured and returned already contains the synthetic noise. The suppressor
 * comes from a factory and lives for one pass; without an active model the unprocessed samples
 * stand in for the clean ones. guide_run_sample puts a live recording in front of the same path.
 */
#include "guide/processing.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/noise/processor/noise_cancellation.h"
#include "audio/resampler.h"
#include "base/base64.h"
#include "guide/recording.h"
#include "logging/log.h"

namespace ostrelle::guide {

namespace {

struct Environment {
    std::string_view keyword;
    std::uint32_t seed;
    float dry_gain;
    float coefficient;
    float noise_level;
    enum class Extra { Hum, Warble, Gusts, Rumble, Clicks } extra;
    // Read only when extra is Clicks; the other rows leave all three at zero. The chance is per
    // idle sample, so 0.00042 gives a mean wait of about 2,381 samples, or 50 ms at 48 kHz, and a
    // length of 520 samples lasts about 11 ms.
    float click_chance = 0.0f;
    std::uint32_t click_length = 0;
    float click_amplitude = 0.0f;
};

constexpr Environment kEnvironments[] = {
    {"fan", 3, 0.86f, 0.985f, 0.018f, Environment::Extra::Hum},
    {"cafe", 7, 0.78f, 0.97f, 0.07f, Environment::Extra::Warble},
    {"wind", 13, 0.8f, 0.996f, 0.03f, Environment::Extra::Gusts},
    {"street", 9, 0.78f, 0.992f, 0.09f, Environment::Extra::Rumble},
    {"keyboard", 5, 0.84f, 0.7f, 0.012f, Environment::Extra::Clicks, 0.00042f, 520, 0.28f},
    {"construction", 11, 0.72f, 0.86f, 0.06f, Environment::Extra::Clicks, 0.00009f, 2600, 0.52f},
};

// The linear congruential generator the environments are seeded with, in single precision.
struct Generator {
    std::uint32_t x;
    float uniform() {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus, so x must stay
        // a 32-bit unsigned type.
        x = x * 1664525u + 1013904223u;
        // Values of x close to 2^32 round up in the conversion to float, so the result can be
        // exactly 1.0: the range is closed at both ends.
        return static_cast<float>(x) * 2.3283064e-10f;  // 2^-32
    }
    float white() { return 2.0f * uniform() - 1.0f; }
};

class NoiseCancellationProcessor final : public SampleProcessor {
public:
    // Takes ownership and dereferences the processor at once, so it must not be null. The outcome
    // of loading is not examined here; callers ask model_active() before they rely on the output.
    explicit NoiseCancellationProcessor(std::unique_ptr<audio::noise::NoiseCancellation> processor)
        : processor_(std::move(processor)) {
        processor_->load_model();
        processor_->set_enabled(true);
    }
    bool model_active() const override { return processor_->is_active(); }
    void process_frame(std::span<const std::int16_t> input, std::span<float> output) override {
        processor_->process_frame(input, output, true, true, nullptr);
    }

private:
    std::unique_ptr<audio::noise::NoiseCancellation> processor_;
};

}  // namespace

base::Json GuideSampleResult::to_json() const {
    base::Json j = base::Json::object();
    j["originalWavBase64"] = original_wav_base64;
    j["cleanWavBase64"] = clean_wav_base64;
    j["originalWaveform"] = original_waveform;
    j["cleanWaveform"] = clean_waveform;
    j["reductionDb"] = reduction_db;
    j["clipped"] = clipped;
    j["modelActive"] = model_active;
    j["syntheticNoiseAdded"] = synthetic_noise_added;
    return j;
}

ProcessorFactory default_processor_factory() {
    return [](const std::string& model_source) -> std::unique_ptr<SampleProcessor> {
        return std::make_unique<NoiseCancellationProcessor>(std::make_unique<audio::noise::NoiseCancellation>(model_source));
    };
}

ProcessorFactory noise_cancellation_factory(audio::noise::ModelLoader loader) {
    // The loader lives in the returned closure and is passed on, not moved out, so one factory can
    // make any number of processors.
    return [loader = std::move(loader)](const std::string& model_source) -> std::unique_ptr<SampleProcessor> {
        return std::make_unique<NoiseCancellationProcessor>(
            std::make_unique<audio::noise::NoiseCancellation>(model_source, loader));
    };
}

base::Result<std::vector<std::int16_t>> decode_guide_recording(std::string_view wav_base64) {
    auto bytes = base::base64_decode(wav_base64);
    if (!bytes) {
        return base::fail(base::Error("Failed to decode guide recording", base::Error("Invalid base64 audio", bytes.error())));
    }
    auto samples = decode_guide_wav(*bytes);
    if (!samples) return base::fail(samples.error().context("Failed to decode guide recording"));
    return samples;
}

bool mix_guide_environment(std::string_view keyword, std::span<std::int16_t> samples) {
    const auto env = std::find_if(std::begin(kEnvironments), std::end(kEnvironments),
                                  [&](const Environment& e) { return e.keyword == keyword; });
    if (env == std::end(kEnvironments)) return false;
    // A fresh generator with the row's own seed makes the noise repeatable: the same keyword over
    // the same samples gives the same result.
    Generator generator{env->seed};
    float s = 0.0f;
    std::uint32_t remaining = 0;
    float amplitude = 0.0f;
    const float length = static_cast<float>(env->click_length);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        const float w = generator.white();
        float click = 0.0f;
        if (env->extra == Environment::Extra::Clicks) {
            // The draw for a new click is made only while no click is sounding, because && skips
            // it otherwise. The number and order of draws shape all later noise, so reordering
            // these calls changes the sound of the environment.
            if (remaining == 0 && generator.uniform() < env->click_chance) {
                amplitude = (0.55f + 0.45f * generator.uniform()) * env->click_amplitude;
                remaining = env->click_length;
            }
            if (remaining > 0) {
                // The envelope starts at 1 and falls to 1/length, and it is squared below for a
                // faster decay: halfway through a 520-sample click e is 0.5 and the gain 0.25. A
                // nonzero remaining implies a nonzero length, so the division is defined.
                const float e = static_cast<float>(remaining) / length;
                const float n = generator.white();
                --remaining;
                click = n * amplitude * e * e;
            }
        }
        // One-pole low-pass filter over the white noise. The weights add up to 1, so s stays
        // within the range of w; a coefficient nearer 1 gives a darker and quieter sound.
        s = s * env->coefficient + w * (1.0f - env->coefficient);
        float extra = 0.0f;
        switch (env->extra) {
            // The factors of t are angular frequencies: 578.053 / 2π is 92 Hz, and the second term
            // is its octave at 184 Hz.
            case Environment::Extra::Hum: extra = 0.045f * std::sin(578.053f * t) + 0.022f * std::sin(1156.106f * t); break;
            case Environment::Extra::Warble:
                extra = 0.018f * std::sin(6.2831855f * (180.0f + 22.0f * std::sin(1.7f * t)) * t);
                break;
            // Reuses the filtered noise and swells it between 0.30 and 1.0 of its strength at 0.37
            // Hz, one gust about every 2.7 seconds.
            case Environment::Extra::Gusts: extra = 0.08f * s * (0.65f + 0.35f * std::sin(2.3247786f * t)); break;
            case Environment::Extra::Rumble: extra = 0.018f * std::sin(364.42474f * t); break;
            case Environment::Extra::Clicks: break;
        }
        const float y = static_cast<float>(samples[i]) / 32768.0f * env->dry_gain + (click + env->noise_level * s + extra);
        samples[i] = audio::float_to_i16_truncating(y);
    }
    return true;
}

std::vector<std::int16_t> guide_suppress(SampleProcessor& processor, std::span<const std::int16_t> samples) {
    const std::size_t n = samples.size();
    std::vector<float> out;
    out.reserve(n + kModelDelay + kFrame);
    std::array<float, kFrame> frame{};
    for (std::size_t at = 0; at < n; at += kFrame) {
        // The last block may be shorter than a frame, but a whole frame of output is still
        // appended for it.
        processor.process_frame(samples.subspan(at, std::min(kFrame, n - at)), frame);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    const std::array<std::int16_t, kFrame> silence{};
    // Pushes out the tail still held in the model. For 1,000 samples, three frames give 1,440
    // outputs and six silent ones add 2,880; dropping the first 2,880 leaves 1,440, enough for all
    // 1,000. This needs kModelDelay to be a multiple of kFrame.
    for (std::size_t i = 0; i < kModelDelay / kFrame; ++i) {
        processor.process_frame(silence, frame);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    const std::size_t skip = out.size() > kModelDelay ? kModelDelay : 0;
    std::vector<std::int16_t> clean(n, 0);
    for (std::size_t i = 0; i < n && skip + i < out.size(); ++i) clean[i] = audio::float_to_i16_truncating(out[skip + i]);
    return clean;
}

float guide_reduction_db(std::span<const std::int16_t> original, std::span<const std::int16_t> clean) {
    // Whole frames common to both inputs; a trailing partial frame is left out of the estimate.
    const std::size_t frames = std::min(original.size(), clean.size()) / kFrame;
    if (frames == 0) return 0.0f;
    auto energy = [](std::span<const std::int16_t> frame) {
        double sum = 0.0;
        for (std::int16_t s : frame) {
            const double x = s / 32768.0;
            sum += x * x;
        }
        return sum / static_cast<double>(kFrame);
    };
    std::vector<std::pair<double, double>> pairs(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        pairs[k] = {energy(original.subspan(k * kFrame, kFrame)), energy(clean.subspan(k * kFrame, kFrame))};
    }
    // Sorting by the energy before suppression, with each pair kept together, makes both means
    // cover the same moments. The quietest frames are the ones most likely to hold background
    // noise without speech.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A 10-second recording has 1,000 frames and uses 250; fewer than eight frames use just one.
    const std::size_t m = std::max<std::size_t>(frames / 4, 1);
    double mo = 0.0, mc = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        mo += pairs[k].first;
        mc += pairs[k].second;
    }
    mo /= static_cast<double>(m);
    mc /= static_cast<double>(m);
    // The small constant keeps the quotient and logarithm finite for digital silence. Silence on
    // both sides gives 0 dB, while a mean of 1e-4 reduced to nothing gives 80 dB, which the clamp
    // turns into 60. Output louder than the input gives 0.
    const double db = 10.0 * std::log10((mo + 1e-12) / (mc + 1e-12));
    return static_cast<float>(std::clamp(db, 0.0, 60.0));
}

base::Result<GuideSampleResult> guide_process_recording(std::string_view wav_base64, std::string_view environment,
                                                        const std::string& model_source,
                                                        const ProcessorFactory& factory) {
    auto decoded = decode_guide_recording(wav_base64);
    if (!decoded) return tl::unexpected(decoded.error());
    GuideSampleResult result;
    std::vector<std::int16_t> original = std::move(*decoded);
    // Tested before the mix as well as after it, because the mix lowers the dry signal: a sample
    // of 32,767 in the fan environment scales to about 28,180 and would no longer count as
    // clipped.
    result.clipped = guide_samples_clipped(original);
    if (mix_guide_environment(environment, original)) {
        result.synthetic_noise_added = true;
        result.clipped = result.clipped || guide_samples_clipped(original);
    }
    std::vector<std::int16_t> clean;
    {
        std::unique_ptr<SampleProcessor> processor = factory(model_source);
        if (!processor || !processor->model_active()) {
            LOG_WARN(kLogTarget, "Guide: noise cancellation model unavailable; returning passthrough sample");
            // Equal buffers make the reduction come out as 0 dB, and model_active stays false so
            // that the caller can tell this case apart.
            clean = original;
        } else {
            clean = guide_suppress(*processor, original);
            result.model_active = true;
        }
    }
    result.reduction_db = guide_reduction_db(original, clean);
    result.original_wav_base64 = base::base64_encode(guide_wav_bytes(original));
    result.clean_wav_base64 = base::base64_encode(guide_wav_bytes(clean));
    // Each waveform is scaled by its own peak, so the two show shape and not relative loudness;
    // reduction_db carries the level difference.
    result.original_waveform = normalize_guide_waveform(guide_waveform(original));
    result.clean_waveform = normalize_guide_waveform(guide_waveform(clean));
    return result;
}

base::Result<GuideSampleResult> guide_run_sample(const GuideContext& context, std::string_view device_id,
                                                 std::string_view environment, std::uint32_t duration_ms,
                                                 const std::string& model_source, const ProcessorFactory& factory) {
    auto recording = guide_record_sample(context, device_id, duration_ms);
    if (!recording) return tl::unexpected(recording.error());
    // Only the WAV text is taken from the recording. Its waveform and clip flag are worked out
    // again, since the mix may change both.
    return guide_process_recording(recording->wav_base64, environment, model_source, factory);
}

}  // namespace ostrelle::guide
