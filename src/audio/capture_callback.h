// The physical microphone's data callback: each block of native samples is mixed down to mono,
// converted to 16 bits, resampled to 48 kHz and written into the capture ring, then "audio-dsp"
// is woken. Runs on the audio layer's stream thread; takes no lock and allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/frame.h"
#include "audio/resampler.h"
#include "audio/thread_priority.h"
#include "base/ring.h"
#include "platform/audio_devices.h"
#include "platform/doorbell.h"
#include "platform/mmcss.h"

namespace ostrelle::audio {

inline constexpr std::size_t kCapturePiece = 4096;

// One native sample to float: I16 and U16 by 1/32768 below zero and 1/32767 from zero up, F32 as is.
float convert_sample(std::int16_t s);
float convert_sample(std::uint16_t s);
float convert_sample(float s);
// A mono mean back to 16 bits: clamp, x32767 or x32768, round half away from zero; NaN or
// infinite gives 0.
std::int16_t mean_to_i16(float mean);

// Writes what fits into the ring and, when anything was written, rings the wake (which never blocks).
std::size_t push_capture_samples(std::span<const std::int16_t> samples, base::SampleProducer& ring,
                                 platform::Doorbell* wake);

class CaptureCallbackState {
public:
    // `format` is I16, U16 or F32; `resampler` none at 48 kHz.
    CaptureCallbackState(std::uint64_t generation, std::shared_ptr<std::atomic<std::uint64_t>> requested_generation,
                         platform::Mmcss& mmcss, std::uint16_t channels, platform::SampleFormat format,
                         std::optional<Resampler> resampler, base::SampleProducer ring,
                         std::shared_ptr<platform::Doorbell> wake);
    // Reverts the stream thread's MMCSS registration when destroyed on that thread.
    ~CaptureCallbackState();
    CaptureCallbackState(const CaptureCallbackState&) = delete;
    CaptureCallbackState& operator=(const CaptureCallbackState&) = delete;

    void on_block(const platform::InputBlock& block);

    std::size_t pending_capacity() const { return pending_.size(); }
    std::size_t pending_count() const { return pending_len_; }

private:
    template <class T>
    void process(std::span<const T> samples);
    void emit(std::span<const std::int16_t> mono);

    std::uint64_t generation_;
    std::shared_ptr<std::atomic<std::uint64_t>> requested_;
    platform::Mmcss& mmcss_;
    std::optional<MmcssRegistration> registration_;
    bool mmcss_attempted_ = false;
    std::uint16_t channels_;
    platform::SampleFormat format_;
    std::optional<Resampler> resampler_;
    std::array<std::int16_t, kCapturePiece> scratch_{};
    // One chunk plus one piece: pieces are appended only after every full chunk was taken out.
    std::vector<std::int16_t> pending_;
    std::size_t pending_len_ = 0;
    base::SampleProducer ring_;
    std::shared_ptr<platform::Doorbell> wake_;  // none: nobody to wake
};

}  // namespace ostrelle::audio
