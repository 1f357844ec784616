// Processing a guide recording: the Base64 WAV decoded, an optional synthetic noisy environment
// mixed in, one pass through a fresh noise-suppression processor, the reduction estimated from the
// quietest quarter, and both versions returned as WAV with waveforms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/noise/processor/noise_cancellation.h"
#include "base/error.h"
#include "base/json.h"
#include "guide/context.h"

namespace ostrelle::guide {

// What the model delays its output by: six 480-sample hops.
inline constexpr std::size_t kModelDelay = 2880;
inline constexpr std::size_t kFrame = 480;

struct GuideSampleResult {
    std::string original_wav_base64;
    std::string clean_wav_base64;
    std::vector<float> original_waveform;
    std::vector<float> clean_waveform;
    float reduction_db = 0.0f;
    bool clipped = false;
    bool model_active = false;
    bool synthetic_noise_added = false;

    // The keys in declaration order, camel case.
    base::Json to_json() const;
};

// A noise-suppression processor made for one processing: created, model loaded and enabled.
class SampleProcessor {
public:
    virtual ~SampleProcessor() = default;
    virtual bool model_active() const = 0;
    // Up to 480 samples in (zero-padded), 480 floats in about [-1, 1] out.
    virtual void process_frame(std::span<const std::int16_t> input, std::span<float> output) = 0;
};

using ProcessorFactory = std::function<std::unique_ptr<SampleProcessor>(const std::string& model_source)>;

// The program's processor: the noise model built into it.
ProcessorFactory default_processor_factory();
// The same processor with the model from `loader` (tests and tools that find the runtime elsewhere).
ProcessorFactory noise_cancellation_factory(audio::noise::ModelLoader loader);

// The samples of a 48 kHz mono 16-bit PCM WAV; the error is the WAV text ("Invalid WAV chunk
// length", ...). Reads nothing past `bytes`.
base::Result<std::vector<std::int16_t>> decode_guide_wav(std::span<const std::uint8_t> bytes);
// Base64, then the WAV: every failure is "Failed to decode guide recording" over its cause.
base::Result<std::vector<std::int16_t>> decode_guide_recording(std::string_view wav_base64);

// Mixes the keyword's environment into `samples` in place; false (and nothing changed) for any
// text that is not exactly one of the keywords.
bool mix_guide_environment(std::string_view keyword, std::span<std::int16_t> samples);

// The processor's output aligned with its input and exactly as long: the delay flushed with
// silence and dropped.
std::vector<std::int16_t> guide_suppress(SampleProcessor& processor, std::span<const std::int16_t> samples);

// 10·log10 of the quietest quarter's mean frame energy before over after, clamped to 0..60; 0
// without a whole frame.
float guide_reduction_db(std::span<const std::int16_t> original, std::span<const std::int16_t> clean);

base::Result<GuideSampleResult> guide_process_recording(std::string_view wav_base64, std::string_view environment,
                                                        const std::string& model_source,
                                                        const ProcessorFactory& factory = default_processor_factory());

base::Result<GuideSampleResult> guide_run_sample(const GuideContext& context, std::string_view device_id,
                                                 std::string_view environment, std::uint32_t duration_ms,
                                                 const std::string& model_source,
                                                 const ProcessorFactory& factory = default_processor_factory());

}  // namespace ostrelle::guide
