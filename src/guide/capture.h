// The guide's own capture stream: the chosen microphone opened directly through the audio layer,
// each device buffer mixed down to mono 16-bit at 48 kHz and handed over a channel as one block,
// and the receive loop that collects a wanted count of samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/resampler.h"
#include "base/channel.h"
#include "base/error.h"
#include "guide/context.h"
#include "platform/audio_devices.h"

namespace ostrelle::guide {

using SampleBlock = std::vector<std::int16_t>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint32_t kGuideRate = 48000;
inline constexpr std::size_t kSamplesPerMs = kGuideRate / 1000;

// Interleaved buffers to mono; a trailing partial frame is dropped. `channels` is at least 1.
SampleBlock downmix_to_mono_i16(std::span<const std::int16_t> samples, std::uint16_t channels);
SampleBlock downmix_to_mono_u16(std::span<const std::uint16_t> samples, std::uint16_t channels);
SampleBlock downmix_to_mono_f32(std::span<const float> samples, std::uint16_t channels);

// The data callback's state: converts, resamples in 10 ms chunks of device audio (carrying what is
// left over to the next buffer) and sends the blocks. Runs on the stream's thread; a block is
// dropped when the receiver is gone.
class GuideCaptureCallback {
public:
    GuideCaptureCallback(base::Sender<SampleBlock> sender, std::optional<audio::Resampler> resampler,
                         std::uint16_t channels, platform::SampleFormat format);

    void on_block(const platform::InputBlock& block);

    std::size_t pending_count() const { return pending_.size(); }

private:
    base::Sender<SampleBlock> sender_;
    std::optional<audio::Resampler> resampler_;
    std::size_t chunk_ = 0;
    std::vector<std::int16_t> pending_;
    std::uint16_t channels_;
    platform::SampleFormat format_;
};

// Resolves the device, reads its format and builds (does not start) a stream whose blocks go to
// `sender`.
base::Result<std::unique_ptr<platform::AudioStream>> guide_open_capture_stream(const GuideContext& context,
                                                                              std::string_view device_id,
                                                                              base::Sender<SampleBlock> sender);

// Collects `wanted` samples (cut to exactly that many), or fewer once `stop` is set and at least
// `minimum_before_stop` are there. The stream is released on every way out.
base::Result<std::vector<std::int16_t>> guide_capture_samples(const GuideContext& context, std::string_view device_id,
                                                              std::size_t wanted, std::size_t minimum_before_stop,
                                                              const StopFlag& stop);

}  // namespace ostrelle::guide
