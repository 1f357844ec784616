/*
 * Turns native microphone blocks into mono 16-bit samples in the capture ring. on_block drops
 * superseded blocks and picks the sample type, process averages the channels piece by piece into a
 * fixed scratch buffer, and emit either pushes the result directly or gathers it into the fixed
 * chunks the resampler takes. A remainder too short for a chunk waits in pending_ for the next
 * block, so blocks must arrive in order and one at a time.
 */
#include "audio/capture_callback.h"

#include <algorithm>
#include <cmath>

namespace ostrelle::audio {

// Two divisors let both ends reach full scale exactly: -32768 gives -1.0 and 32767 gives 1.0.
float convert_sample(std::int16_t s) {
    return s < 0 ? static_cast<float>(s) / 32768.0f : static_cast<float>(s) / 32767.0f;
}

// Shifts the midpoint to zero first: 0 becomes -1.0, 32768 becomes 0.0 and 65535 becomes 1.0.
float convert_sample(std::uint16_t s) {
    const int x = static_cast<int>(s) - 32768;
    return x < 0 ? static_cast<float>(x) / 32768.0f : static_cast<float>(x) / 32767.0f;
}

float convert_sample(float s) { return s; }

std::int16_t mean_to_i16(float mean) {
    // Must come first, since std::clamp lets NaN through and casting NaN to an integer is
    // undefined. For finite input, 0.5 scales to 16383.5 and rounds to 16384.
    if (!std::isfinite(mean)) return 0;
    const float m = std::clamp(mean, -1.0f, 1.0f);
    const float scaled = m >= 0.0f ? m * 32767.0f : m * 32768.0f;
    return static_cast<std::int16_t>(std::clamp(std::round(scaled), -32768.0f, 32767.0f));
}

std::size_t push_capture_samples(std::span<const std::int16_t> samples, base::SampleProducer& ring,
                                 platform::Doorbell* wake) {
    const std::size_t written = ring.push(samples);
    if (wake != nullptr && written > 0) wake->ring();
    return written;
}

// pending_ is sized from the member resampler_, because the parameter has been moved from by then.
// This relies on resampler_ being declared before pending_.
CaptureCallbackState::CaptureCallbackState(std::uint64_t generation,
                                           std::shared_ptr<std::atomic<std::uint64_t>> requested_generation,
                                           platform::Mmcss& mmcss, std::uint16_t channels,
                                           platform::SampleFormat format, std::optional<Resampler> resampler,
                                           base::SampleProducer ring, std::shared_ptr<platform::Doorbell> wake)
    : generation_(generation),
      requested_(std::move(requested_generation)),
      mmcss_(mmcss),
      channels_(std::max<std::uint16_t>(channels, 1)),
      format_(format),
      resampler_(std::move(resampler)),
      pending_(resampler_ ? resampler_->input_chunk() + kCapturePiece : 0),
      ring_(std::move(ring)),
      wake_(std::move(wake)) {}

CaptureCallbackState::~CaptureCallbackState() { revert_capture_mmcss(mmcss_, registration_); }

void CaptureCallbackState::on_block(const platform::InputBlock& block) {
    if (requested_->load(std::memory_order_acquire) != generation_) return;
    // Registration concerns the calling thread, so it happens on the first block and not in the
    // constructor, which the worker runs. The flag is set before the attempt, so a failure is not
    // retried with each block.
    if (!mmcss_attempted_) {
        mmcss_attempted_ = true;
        if (auto handle = set_mmcss_pro_audio(mmcss_)) {
            registration_ = MmcssRegistration{*handle, mmcss_.current_thread_id()};
        }
    }
    switch (format_) {
        case platform::SampleFormat::I16:
            process(block.as<std::int16_t>());
            break;
        case platform::SampleFormat::U16:
            process(block.as<std::uint16_t>());
            break;
        case platform::SampleFormat::F32:
            process(block.as<float>());
            break;
        default:
            break;  // the worker builds streams of these three formats only
    }
}

template <class T>
void CaptureCallbackState::process(std::span<const T> samples) {
    // Limits a piece to the 4096 frames scratch_ can hold. A stereo block of 10000 samples is
    // handled as 4096 frames and then 904.
    const std::size_t piece_samples = std::size_t{channels_} * kCapturePiece;
    for (std::size_t at = 0; at < samples.size(); at += piece_samples) {
        const std::size_t length = std::min(piece_samples, samples.size() - at);
        // The division drops an incomplete frame at the end of a block.
        const std::size_t frames = std::min(kCapturePiece, length / channels_);
        const T* piece = samples.data() + at;
        const float divisor = static_cast<float>(channels_);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = -0.0f;
            for (std::size_t c = 0; c < channels_; ++c) sum += convert_sample(piece[f * channels_ + c]);
            scratch_[f] = mean_to_i16(sum / divisor);
        }
        emit(std::span<const std::int16_t>(scratch_.data(), frames));
    }
}

void CaptureCallbackState::emit(std::span<const std::int16_t> mono) {
    platform::Doorbell* wake = wake_.get();
    if (!resampler_) {
        push_capture_samples(mono, ring_, wake);
        return;
    }
    // Fits because fewer than one chunk is left over between calls and mono has at most
    // kCapturePiece samples.
    std::copy(mono.begin(), mono.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_len_));
    pending_len_ += mono.size();
    const std::size_t chunk = resampler_->input_chunk();
    std::size_t taken = 0;
    // With a chunk of 1024 and 1000 samples waiting, a piece of 4096 makes 5096: four chunks go
    // out and 1000 stay.
    while (pending_len_ - taken >= chunk) {
        push_capture_samples(resampler_->resample_block({pending_.data() + taken, chunk}), ring_, wake);
        taken += chunk;
    }
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
              pending_.begin() + static_cast<std::ptrdiff_t>(pending_len_), pending_.begin());
    pending_len_ -= taken;
}

}  // namespace ostrelle::audio
