/*
 * Turns device buffers of signed, unsigned or float samples into mono 16-bit blocks and gathers
 * them into one recording. guide_open_capture_stream builds a stream around a
 * GuideCaptureCallback, whose on_block mixes down, resamples where needed and sends;
 * guide_capture_samples starts that stream and receives on the calling thread. The two sides meet
 * at the channel, so the callback's own buffer needs no lock. An opened stream must still be
 * started with play and is given back through release_stream.
 */
#include "guide/capture.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "audio/input_resolver.h"
#include "audio/stream.h"
#include "logging/log.h"

namespace ostrelle::guide {

using platform::SampleFormat;

namespace {

// Calls `mono` once per whole frame. The division needs a channel count above zero, which the
// callers ensure by handling 0 and 1 themselves; 7 samples in 2 channels give 3 frames and the
// seventh is left out.
template <class T, class Mono>
SampleBlock downmix(std::span<const T> samples, std::uint16_t channels, Mono mono) {
    const std::size_t frames = samples.size() / channels;
    SampleBlock out;
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) out.push_back(mono(samples.subspan(f * channels, channels)));
    return out;
}

std::int16_t float_to_i16(float value) { return audio::float_to_i16_truncating(value); }

base::Error layer_error(const platform::SystemError& error) { return base::Error(error.hresult_text()); }

}  // namespace

SampleBlock downmix_to_mono_i16(std::span<const std::int16_t> samples, std::uint16_t channels) {
    if (channels <= 1) return SampleBlock(samples.begin(), samples.end());
    return downmix(samples, channels, [channels](std::span<const std::int16_t> frame) {
        // 32 bits hold the sum even for 65535 channels at full scale: 65535 * -32768 =
        // -2147450880. The division cuts toward zero, so -3 and 0 average to -1.
        std::int32_t sum = 0;
        for (std::int16_t s : frame) sum += s;
        return static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
    });
}

SampleBlock downmix_to_mono_u16(std::span<const std::uint16_t> samples, std::uint16_t channels) {
    if (channels <= 1) {
        SampleBlock out(samples.size());
        std::transform(samples.begin(), samples.end(), out.begin(),
                       [](std::uint16_t s) { return static_cast<std::int16_t>(static_cast<std::int32_t>(s) - 32768); });
        return out;
    }
    return downmix(samples, channels, [channels](std::span<const std::uint16_t> frame) {
        std::int32_t sum = 0;
        // The midpoint is taken off before summing, which moves 0..65535 to -32768..32767 and
        // keeps the sum within 32 bits. Stereo 32768 and 32778 become 0 and 10, and average to 5.
        for (std::uint16_t s : frame) sum += static_cast<std::int32_t>(s) - 32768;
        return static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
    });
}

SampleBlock downmix_to_mono_f32(std::span<const float> samples, std::uint16_t channels) {
    if (channels <= 1) {
        SampleBlock out(samples.size());
        std::transform(samples.begin(), samples.end(), out.begin(), float_to_i16);
        return out;
    }
    return downmix(samples, channels, [channels](std::span<const float> frame) {
        float sum = 0.0f;
        for (float s : frame) sum += s;
        return float_to_i16(sum / static_cast<float>(channels));
    });
}

// chunk_ reads the member resampler_, as the parameter has been moved from by then; this relies on
// resampler_ being declared before chunk_. Without a resampler chunk_ is 0. A channel count of 0
// becomes 1.
GuideCaptureCallback::GuideCaptureCallback(base::Sender<SampleBlock> sender, std::optional<audio::Resampler> resampler,
                                           std::uint16_t channels, SampleFormat format)
    : sender_(std::move(sender)),
      resampler_(std::move(resampler)),
      chunk_(resampler_ ? resampler_->input_chunk() : 0),
      channels_(std::max<std::uint16_t>(channels, 1)),
      format_(format) {
    pending_.reserve(2 * std::max<std::size_t>(chunk_, 480));
}

void GuideCaptureCallback::on_block(const platform::InputBlock& block) {
    SampleBlock mono;
    switch (format_) {
        case SampleFormat::I16: mono = downmix_to_mono_i16(block.as<std::int16_t>(), channels_); break;
        case SampleFormat::U16: mono = downmix_to_mono_u16(block.as<std::uint16_t>(), channels_); break;
        case SampleFormat::F32: mono = downmix_to_mono_f32(block.as<float>(), channels_); break;
        default: return;
    }
    if (mono.empty()) return;
    // This exit also guards the loop below, which would never end with a chunk_ of 0.
    if (!resampler_) {
        (void)sender_.send(std::move(mono));
        return;
    }
    pending_.insert(pending_.end(), mono.begin(), mono.end());
    std::size_t taken = 0;
    // Only full chunks go to the resampler. With a chunk_ of 441 and 1000 samples pending, two
    // chunks (882) are taken and 118 stay for the next buffer; erasing once after the loop moves
    // the remainder a single time.
    while (pending_.size() - taken >= chunk_) {
        const auto out = resampler_->resample_block(std::span(pending_).subspan(taken, chunk_));
        (void)sender_.send(SampleBlock(out.begin(), out.end()));
        taken += chunk_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

base::Result<std::unique_ptr<platform::AudioStream>> guide_open_capture_stream(const GuideContext& context,
                                                                              std::string_view device_id,
                                                                              base::Sender<SampleBlock> sender) {
    // Every thread that opens the guide's stream needs COM; a failure shows in the calls below.
    (void)context.audio.ensure_com_initialized();
    auto device = audio::resolve_physical_input(context.audio, device_id);
    if (!device) return tl::unexpected(device.error());
    const std::string name = audio::device_name_or_unknown(**device);
    auto config = (*device)->default_config();
    if (!config) return tl::unexpected(layer_error(config.error()));
    const std::string_view format = platform::sample_format_name(config->format);
    LOG_INFO(kLogTarget, "Guide: opening capture stream", logging::field("device", name),
             logging::field("sample_rate", config->sample_rate),
             logging::field("channels", std::max<std::uint16_t>(config->channels, 1)),
             logging::text_field("format", format));
    if (config->format != SampleFormat::I16 && config->format != SampleFormat::U16 &&
        config->format != SampleFormat::F32) {
        return base::fail(fmt::format("Unsupported microphone sample format for guide: {}", format));
    }
    auto resampler = audio::create_resampler(config->sample_rate);
    if (!resampler) return tl::unexpected(resampler.error());
    // The stream's callback holds this state, and with it the sender. When the callback is
    // destroyed the channel loses its sender, which the receiving loops see as Disconnected.
    auto state = std::make_shared<GuideCaptureCallback>(std::move(sender), std::move(*resampler), config->channels,
                                                        config->format);
    platform::StreamConfig stream_config{config->channels, config->sample_rate, config->format, std::nullopt};
    auto stream = (*device)->build_input_stream(
        stream_config, [state](const platform::InputBlock& block) { state->on_block(block); },
        [](const platform::SystemError& error) {
            LOG_WARN(kLogTarget, "Guide capture stream error", logging::field("error", error.hresult_text()));
        });
    if (!stream) return tl::unexpected(layer_error(stream.error()));
    return std::move(*stream);
}

base::Result<std::vector<std::int16_t>> guide_capture_samples(const GuideContext& context, std::string_view device_id,
                                                              std::size_t wanted, std::size_t minimum_before_stop,
                                                              const StopFlag& stop) {
    auto [sender, receiver] = base::unbounded<SampleBlock>();
    auto opened = guide_open_capture_stream(context, device_id, std::move(sender));
    if (!opened) return tl::unexpected(opened.error());
    std::unique_ptr<platform::AudioStream> stream = std::move(*opened);
    if (auto started = stream->play(); !started) {
        audio::release_stream(std::move(stream));
        return base::fail(base::Error("Failed to start guide capture stream", layer_error(started.error())));
    }
    // The limit is the length of the recording plus 5 s: 96000 samples give 2000 + 5000 = 7000 ms.
    const base::TimePoint deadline =
        context.clock.now() + std::chrono::milliseconds(wanted * 1000 / kGuideRate + 5000);
    std::vector<std::int16_t> collected;
    collected.reserve(wanted + 480);
    std::optional<base::Error> failure;
    while (collected.size() < wanted) {
        // Checked before the deadline, so a stop with enough samples succeeds even when time is
        // up. A stop below the minimum keeps collecting; a null flag means no early stop.
        if (stop && stop->load() && collected.size() >= minimum_before_stop) break;
        const base::TimePoint now = context.clock.now();
        if (now >= deadline) {
            failure = base::Error(fmt::format("Timed out waiting for microphone audio (captured {} of {} samples)",
                                              collected.size(), wanted));
            break;
        }
        // Waiting at most 100 ms at a time lets a stop be noticed while no audio arrives. A plain
        // timeout falls through to another round.
        auto block = receiver.recv_until(context.clock, std::min(deadline, now + std::chrono::milliseconds(100)));
        if (block) {
            collected.insert(collected.end(), block->begin(), block->end());
        } else if (block.error() == base::RecvError::Disconnected) {
            failure = base::Error("Microphone capture stream stopped unexpectedly");
            break;
        }
    }
    // Released before the outcome is looked at, so success and failure in the loop share this one
    // path. A failure discards what was collected.
    audio::release_stream(std::move(stream));
    if (failure) return tl::unexpected(std::move(*failure));
    if (collected.size() > wanted) collected.resize(wanted);
    // Nothing is collected when `wanted` is 0, or when a stop with a minimum of 0 comes before the
    // first block.
    if (collected.empty()) return base::fail("No microphone audio was captured");
    return collected;
}

}  // namespace ostrelle::guide
