/*
 * Plays the virtual microphone on the default output device. The input callback mixes each frame
 * down to mono and pushes it into a ring; the output callback pulls from that ring, resamples by
 * linear interpolation, applies volume and a fade-in, and copies the result to each output
 * channel. The ring is the link between the two callbacks, and the volume cell can change while
 * they run. open_monitor_streams builds the input before the output but starts them in the reverse
 * order.
 */
#include "audio/monitor_streams.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/stream.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::audio {

using platform::SampleFormat;

std::int16_t f32_to_i16_sample(float value) {
    const float scaled = std::clamp(std::clamp(value, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

// Silence sits at 32768, -1.0 gives 1 and 1.0 gives 65535. Adding the offset before the cast keeps
// negative input inside the unsigned range.
std::uint16_t f32_to_u16_sample(float value) {
    const float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f + 32768.0f);
    return static_cast<std::uint16_t>(std::clamp(scaled, 0.0f, 65535.0f));
}

MonitorInput::MonitorInput(base::FloatProducer ring, std::uint16_t channels)
    : ring_(std::move(ring)), channels_(std::max<std::uint16_t>(channels, 1)) {}

void MonitorInput::on_block(const platform::InputBlock& block) {
    switch (block.format) {
        case SampleFormat::F32:
            return process(block.as<float>());
        case SampleFormat::I16:
            return process(block.as<std::int16_t>());
        case SampleFormat::U16:
            return process(block.as<std::uint16_t>());
        default:
            return;
    }
}

template <class T>
void MonitorInput::process(std::span<const T> samples) {
    // A trailing partial frame is dropped: 5 samples at 2 channels make 2 frames.
    const std::size_t frames = samples.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) {
            const T s = samples[f * channels_ + c];
            if constexpr (std::is_same_v<T, float>) {
                sum += std::clamp(s, -1.0f, 1.0f);
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                sum += static_cast<float>(s) * (1.0f / 32768.0f);
            } else {
                // Unsigned samples are centred on 32768, so 0 becomes -1.0, 32768 becomes 0.0 and
                // 65535 lands just under 1.0.
                sum += (static_cast<float>(s) - 32768.0f) * (1.0f / 32768.0f);
            }
        }
        // Averaging keeps the mix in -1..1 whatever the channel count: 1.0 and 0.0 give 0.5.
        const float value = sum / static_cast<float>(channels_);
        // When the ring is full the rest of this block is dropped, so the callback doesn't wait
        // for the reader.
        if (ring_.push(std::span<const float>(&value, 1)) == 0) return;
    }
}

// At 48000 Hz on both sides the fade is 48000 / 40 = 1200 frames, the step 1.0 and the prebuffer
// 48000 * 30 / 1000 = 1440 samples. From 44100 to 48000 the step is 0.91875 input samples per
// output frame. The prebuffer is capped at 2400, which an input rate of 80000 Hz reaches. Zero
// rates and channels are raised to 1 because they serve as divisors.
MonitorOutput::MonitorOutput(base::FloatConsumer ring, std::shared_ptr<std::atomic<float>> volume,
                             std::uint32_t input_rate, std::uint32_t output_rate, std::uint16_t output_channels)
    : ring_(std::move(ring)),
      volume_(std::move(volume)),
      fade_length_(std::max<std::uint32_t>(output_rate / 40, 1)),
      channels_(std::max<std::uint16_t>(output_channels, 1)),
      step_(static_cast<double>(std::max<std::uint32_t>(input_rate, 1)) / std::max<std::uint32_t>(output_rate, 1)),
      prebuffer_(std::clamp<std::size_t>(std::size_t{std::max<std::uint32_t>(input_rate, 1)} * 30 / 1000, 1, 2400)) {}

bool MonitorOutput::pop(float& sample) { return ring_.pop(std::span<float>(&sample, 1)) == 1; }

void MonitorOutput::on_block(const platform::OutputBlock& block) {
    switch (block.format) {
        case SampleFormat::F32:
            return write(block.as<float>(), [](float v) { return v; });
        case SampleFormat::I16:
            return write(block.as<std::int16_t>(), f32_to_i16_sample);
        case SampleFormat::U16:
            return write(block.as<std::uint16_t>(), f32_to_u16_sample);
        default:
            return;
    }
}

template <class T, class Convert>
void MonitorOutput::write(std::span<T> out, Convert convert) {
    if (!started_) {
        // Plays silence until the ring holds the prebuffer, which gives slack against uneven
        // callbacks. It goes through convert because silence is 32768 in U16. started_ isn't
        // cleared again here, so a later empty ring doesn't bring this wait back.
        if (ring_.available() < prebuffer_) {
            std::fill(out.begin(), out.end(), convert(0.0f));
            return;
        }
        started_ = true;
    }
    // Read once per block, so a volume change takes effect at the next block.
    const float volume = std::clamp(volume_->load(std::memory_order_relaxed), 0.0f, 1.0f);
    const std::size_t frames = out.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        float value = 0.0f;
        bool have = true;
        // Interpolation needs two neighbours. If just one sample is there, it serves as both,
        // which holds its level; if none is there, the frame stays silent and the next one tries
        // again.
        if (!primed_) {
            float first = 0.0f;
            if (!pop(first)) {
                have = false;
            } else {
                previous_ = first;
                float second = 0.0f;
                next_ = pop(second) ? second : previous_;
                primed_ = true;
            }
        }
        if (have) {
            // With previous_ 0.4, next_ 0.8 and position_ 0.25 the value is 0.5.
            value = previous_ + static_cast<float>(position_) * (next_ - previous_);
            position_ += step_;
            // Moves on by whole input samples and keeps the fraction. A step of 2.0 (96000 to
            // 48000) takes two samples per frame; a step of 0.5 takes one every second frame.
            while (position_ >= 1.0) {
                float sample = 0.0f;
                if (!pop(sample)) {
                    // The ring ran dry. The value worked out above is still played, then the state
                    // is cleared so that the next frame starts from fresh samples instead of
                    // repeating old ones.
                    position_ = 0.0;
                    previous_ = 0.0f;
                    next_ = 0.0f;
                    primed_ = false;
                    break;
                }
                previous_ = next_;
                next_ = sample;
                position_ -= 1.0;
            }
        }
        value *= volume;
        // Counts output frames after the prebuffer wait: with a length of 1200, frame 1 is scaled
        // by 1/1200 and frame 1200 by 1. A dry ring doesn't reset the count here, so the sound
        // doesn't fade in again.
        if (fade_count_ < fade_length_) {
            ++fade_count_;
            value *= std::min(1.0f, static_cast<float>(fade_count_) / static_cast<float>(fade_length_));
        }
        const T s = convert(std::clamp(value, -1.0f, 1.0f));
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * channels_), channels_, s);
    }
}

MonitorStreams::MonitorStreams(std::unique_ptr<platform::AudioStream> input,
                               std::unique_ptr<platform::AudioStream> output, std::string input_name,
                               std::string output_name)
    : input_(std::move(input)),
      output_(std::move(output)),
      input_name_(std::move(input_name)),
      output_name_(std::move(output_name)) {}

MonitorStreams::~MonitorStreams() {
    LOG_INFO(kMonitorLogTarget, "Virtual mic monitor streams dropped", logging::field("input", input_name_),
             logging::field("output", output_name_));
    release_stream(std::move(input_));
    release_stream(std::move(output_));
}

namespace {

// Must match the formats that on_block handles on both sides, since it skips the others without an
// error.
bool accepted(SampleFormat f) { return f == SampleFormat::I16 || f == SampleFormat::U16 || f == SampleFormat::F32; }

}  // namespace

tl::expected<std::unique_ptr<MonitorStreams>, std::string> open_monitor_streams(
    platform::Platform& platform, std::shared_ptr<std::atomic<float>> volume) {
    platform::AudioDevices& audio = platform.audio_devices;
    (void)audio.ensure_com_initialized();
    auto listed = platform::list_endpoints(audio, platform::AudioFlow::Capture, platform::endpoint_state::active);
    if (!listed) return tl::unexpected(listed.error().hresult_text());
    platform::AudioEndpointRef microphone;
    for (const auto& endpoint : *listed) {
        auto name = devices::endpoint_name(*endpoint);
        // A device with an unreadable name is passed over, and the first match wins.
        if (name && devices::is_own_virtual_microphone(*name)) {
            microphone = endpoint;
            break;
        }
    }
    if (!microphone) return tl::unexpected(std::string("Ostrelle virtual microphone was not found"));
    auto output = audio.default_endpoint(platform::AudioFlow::Render, platform::AudioRole::Console);
    if (!output || !*output) return tl::unexpected(std::string("No default output device found"));
    const std::string input_name = devices::endpoint_name(*microphone).value_or("Ostrelle virtual mic");
    const std::string output_name = devices::endpoint_name(**output).value_or("default output");

    auto in_config = microphone->default_config();
    if (!in_config) return tl::unexpected(in_config.error().hresult_text());
    auto out_config = (*output)->default_config();
    if (!out_config) return tl::unexpected(out_config.error().hresult_text());

    auto ring = base::make_float_ring(kMonitorRingCapacity);
    if (!accepted(in_config->format)) {
        return tl::unexpected(
            fmt::format("Unsupported virtual mic sample format: {}", platform::sample_format_name(in_config->format)));
    }
    // The callback shares ownership of this state, so the ring's producer end lives as long as the
    // stream keeps its callback.
    auto input_state = std::make_shared<MonitorInput>(std::move(ring.producer), in_config->channels);
    auto input = microphone->build_input_stream(
        {in_config->channels, in_config->sample_rate, in_config->format, std::nullopt},
        [input_state](const platform::InputBlock& b) { input_state->on_block(b); },
        [](const platform::SystemError& e) {
            LOG_WARN(kMonitorLogTarget, "Virtual mic monitor input stream error", logging::field("error", e.hresult_text()));
        });
    if (!input) return tl::unexpected(input.error().hresult_text());

    const std::uint32_t r_in = in_config->sample_rate;
    const std::uint32_t r_out = out_config->sample_rate;
    auto output_state = std::make_shared<MonitorOutput>(std::move(ring.consumer), std::move(volume), r_in, r_out,
                                                        out_config->channels);
    const std::size_t prebuffer = output_state->prebuffer();
    const std::size_t fade = output_state->fade_length();
    // The input stream exists by now, so this exit and the failure exits after it must release it
    // before returning.
    if (!accepted(out_config->format)) {
        release_stream(std::move(*input));
        return tl::unexpected(
            fmt::format("Unsupported output sample format: {}", platform::sample_format_name(out_config->format)));
    }
    auto output_stream = (*output)->build_output_stream(
        {out_config->channels, r_out, out_config->format, std::nullopt},
        [output_state](const platform::OutputBlock& b) { output_state->on_block(b); },
        [](const platform::SystemError& e) {
            LOG_WARN(kMonitorLogTarget, "Virtual mic monitor output stream error", logging::field("error", e.hresult_text()));
        });
    if (!output_stream) {
        release_stream(std::move(*input));
        return tl::unexpected(output_stream.error().hresult_text());
    }
    std::unique_ptr<platform::AudioStream> in_stream = std::move(*input);
    std::unique_ptr<platform::AudioStream> out_stream = std::move(*output_stream);
    // The output starts first and plays silence until the prebuffer is full, so a reader is in
    // place before samples arrive. The input is started only if that worked, and started then
    // holds whichever error came first.
    auto started = out_stream->play();
    if (started) started = in_stream->play();
    if (!started) {
        release_stream(std::move(out_stream));
        release_stream(std::move(in_stream));
        return tl::unexpected(started.error().hresult_text());
    }
    LOG_INFO(kMonitorLogTarget, "Virtual mic monitor started", logging::field("input", input_name),
             logging::field("input_rate", r_in), logging::field("input_channels", std::max<std::uint16_t>(in_config->channels, 1)),
             logging::field("output", output_name), logging::field("output_rate", r_out),
             logging::field("output_channels", std::max<std::uint16_t>(out_config->channels, 1)),
             logging::field("prebuffer_samples", prebuffer), logging::field("prebuffer_ms", 30),
             logging::field("fade_in_frames", fade), logging::field("fade_in_ms", 25));
    return std::make_unique<MonitorStreams>(std::move(in_stream), std::move(out_stream), input_name, output_name);
}

}  // namespace ostrelle::audio
