/*
 * Parses the tool's arguments, reads a WAV file, runs it through the noise processor and writes
 * the result as 48 kHz mono. Control runs from run_denoise through the parser to denoise_file,
 * which leaves the signal work to denoise_audio. That mixes to mono, converts the rate, feeds
 * fixed frames to the processor and cuts off the model's delay. The target length is computed once
 * from the input and governs both the resampling and the final trim, which keeps the output
 * aligned with the input.
 */
#include "denoise.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "audio/capture_callback.h"
#include "audio/noise/runtime/ort_environment.h"
#include "audio/resampler.h"

namespace ostrelle::tools {

namespace {

using audio::noise::NoiseCancellation;
// Samples per frame: 480 at 48 kHz is 10 ms.
constexpr std::size_t kFrame = 480;
// Samples by which an active processor's output lags its input: six frames, or 60 ms at 48 kHz.
constexpr std::size_t kModelDelay = 2880;

// from_chars stops at the first character it cannot use, so the end pointer is compared too:
// "0.5x" parses as 0.5 but is rejected for the leftover x.
base::Result<float> parse_float(const std::string& text) {
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return base::fail(fmt::format("not a number: {}", text));
    }
    return value;
}

// Parsing into an unsigned type refuses a minus sign, and a value above 32 bits sets an error code
// rather than wrapping.
base::Result<std::uint32_t> parse_count(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return base::fail(fmt::format("not a whole number of milliseconds: {}", text));
    }
    return value;
}

// Mono 16-bit samples as the capture callback makes them: each sample to float, the frame's mean
// back to 16 bits.
std::vector<std::int16_t> mix_down(const base::WavAudio& input) {
    const std::size_t channels = input.format.channels;
    return std::visit(
        [&](const auto& samples) {
            // Integer division leaves out an incomplete last frame: 7 stereo samples give 3 mono
            // ones.
            std::vector<std::int16_t> mono(samples.size() / channels);
            for (std::size_t f = 0; f < mono.size(); ++f) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) sum += audio::convert_sample(samples[f * channels + c]);
                mono[f] = audio::mean_to_i16(sum / static_cast<float>(channels));
            }
            return mono;
        },
        input.samples);
}

// To 48 kHz in the capture path's 10 ms chunks, then silence until the last input sample has
// come out. The resampler's output is aligned with its input from the first sample, so nothing
// is dropped at the start.
base::Result<std::vector<std::int16_t>> to_pipeline_rate(const std::vector<std::int16_t>& mono, std::uint32_t rate,
                                                         std::size_t length) {
    auto resampler = audio::create_resampler(rate);
    if (!resampler) return tl::unexpected(resampler.error());
    // A null resampler means that no conversion is needed. The mono samples are returned as they
    // are, and at the pipeline rate their count already equals length.
    if (!*resampler) return mono;
    audio::Resampler& r = **resampler;
    std::vector<std::int16_t> out;
    out.reserve(length + r.output_capacity());
    const std::size_t chunk = r.input_chunk();
    // The loop is bounded by output, not input: once i passes the end of mono, the empty piece
    // keeps the resampler running until its held-back samples are out.
    for (std::size_t i = 0; out.size() < length; i += chunk) {
        std::span<const std::int16_t> piece;
        if (i < mono.size()) piece = std::span(mono).subspan(i, std::min(chunk, mono.size() - i));
        const auto made = r.resample_block(piece);
        out.insert(out.end(), made.begin(), made.end());
    }
    // The last block can overshoot, so the surplus is cut to give exactly length samples.
    out.resize(length);
    return out;
}

}  // namespace

// Options and file names may come in any order, and a repeated option takes its last value. Of the
// two file names, the first is the input and the second the output.
base::Result<DenoiseOptions> parse_denoise_arguments(const std::vector<std::string>& args) {
    DenoiseOptions o;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps the loop index past the value it returns, so the value is not read again as an
        // option or a file. The reference a still names the option, which the error message needs.
        auto value = [&]() -> base::Result<std::string> {
            if (i + 1 >= args.size()) return base::fail(fmt::format("{} needs a value", a));
            return args[++i];
        };
        if (a == "--suppression") {
            auto v = value();
            if (!v) return tl::unexpected(v.error());
            if (*v != "on" && *v != "off") return base::fail("--suppression takes on or off");
            o.suppression = *v == "on";
        } else if (a == "--vad") {
            o.vad = true;
        } else if (a == "--gate") {
            o.gate = true;
        } else if (a == "--threshold") {
            auto v = value();
            // Carries whichever error came first, a missing value or a malformed one, so that a
            // single check below covers both.
            auto p = v ? parse_float(*v) : base::Result<float>(tl::unexpected(v.error()));
            if (!p) return tl::unexpected(p.error());
            o.threshold = *p;
        } else if (a == "--release-ms") {
            auto v = value();
            auto n = v ? parse_count(*v) : base::Result<std::uint32_t>(tl::unexpected(v.error()));
            if (!n) return tl::unexpected(n.error());
            o.release_ms = *n;
        } else if (a.rfind("--", 0) == 0) {
            return base::fail(fmt::format("unknown option {}", a));
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) return base::fail("give one input and one output file");
    o.input = files[0];
    o.output = files[1];
    return o;
}

base::Result<std::vector<std::int16_t>> denoise_audio(const base::WavAudio& input, const DenoiseOptions& o,
                                                      const audio::noise::ModelLoader& loader) {
    const std::vector<std::int16_t> mono = mix_down(input);
    if (mono.empty()) return base::fail("the input holds no audio");
    // Rounds to the nearest sample by adding half the divisor: 1000 samples at 44100 Hz give
    // 48022050 / 44100, so 1088. The 64-bit product keeps long inputs from overflowing where
    // size_t has 32 bits.
    const auto length = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(mono.size()) * audio::kPipelineRate + input.format.sample_rate / 2) /
        input.format.sample_rate);
    auto pipeline = to_pipeline_rate(mono, input.format.sample_rate, length);
    if (!pipeline) return tl::unexpected(pipeline.error());

    NoiseCancellation processor(audio::noise::kEmbeddedModelSource, loader);
    processor.set_enabled(o.suppression);
    processor.set_vad_enabled(o.vad);
    processor.set_vad_gate({o.gate, o.threshold, o.release_ms});
    // The model is loaded only if some feature was requested; with everything off, the audio
    // passes through without one. A failed load must stop the run here, or the output would be
    // written without the requested processing.
    if (o.suppression || o.vad || o.gate) {
        processor.load_model();
        if (!processor.has_model()) {
            std::string why = processor.last_load_error() ? processor.last_load_error()->chain() : "unknown";
            if (auto detail = audio::noise::last_ort_environment_error()) why += " (" + detail->chain() + ")";
            return base::fail(fmt::format("the noise model could not be loaded: {}", why));
        }
    }
    // Must be read after the switches are set and the model is loaded. An inactive processor gets
    // no delay compensation.
    const std::size_t drop = processor.is_active() ? kModelDelay : 0;

    std::vector<std::int16_t> out;
    out.reserve(length + drop + kFrame);
    std::array<std::int16_t, kFrame> frame{};
    std::array<float, kFrame> processed{};
    // Runs past the input until the delayed tail is out. With length 48000 and an active
    // processor, 50880 samples are needed: 100 frames of audio, then 6 of silence.
    for (std::size_t i = 0; out.size() < drop + length; i += kFrame) {
        // Clearing first pads a short last frame with zeros and makes the frames after the input
        // silent.
        frame.fill(0);
        if (i < pipeline->size()) std::copy_n(pipeline->begin() + static_cast<std::ptrdiff_t>(i), std::min(kFrame, pipeline->size() - i), frame.begin());
        processor.process_frame(frame, processed, false, false, nullptr);
        for (float s : processed) out.push_back(audio::float_to_i16_truncating(s));
    }
    // The delay has to come off the front before the resize; the other way round, the end of the
    // audio would be lost.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
    out.resize(length);
    return out;
}

base::Status denoise_file(const DenoiseOptions& o, const audio::noise::ModelLoader& loader) {
    auto input = base::read_wav_file(o.input);
    if (!input) return base::fail(fmt::format("cannot read {}: {}", o.input.string(), input.error().chain()));
    auto audio = denoise_audio(*input, o, loader);
    if (!audio) return base::fail(fmt::format("{}: {}", o.input.string(), audio.error().chain()));
    if (auto written = base::write_wav_file(o.output, {audio::kPipelineRate, 1}, *audio); !written) {
        return base::fail(fmt::format("cannot write {}: {}", o.output.string(), written.error().chain()));
    }
    return {};
}

// Only argument errors get the usage text appended. On success error is left untouched.
int run_denoise(const std::vector<std::string>& arguments, const audio::noise::ModelLoader& loader, std::string& error) {
    auto options = parse_denoise_arguments(arguments);
    if (!options) {
        error = fmt::format("{}\n{}", options.error().message(), kDenoiseUsage);
        return 2;
    }
    if (auto done = denoise_file(*options, loader); !done) {
        error = done.error().message();
        return 1;
    }
    return 0;
}

}  // namespace ostrelle::tools
