// Guide recordings: the fixed-length dry recording and what every recording reply is made of, the
// WAV bytes (one fixed 44-byte header), their Base64 text, the 64-point waveform and the clip test.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "guide/context.h"

namespace ostrelle::guide {

inline constexpr std::size_t kWaveformPoints = 64;
inline constexpr std::int16_t kClipLevel = 32700;
inline constexpr std::size_t kWavHeaderBytes = 44;

struct GuideRecording {
    std::string wav_base64;
    std::vector<float> waveform;
    bool clipped = false;

    // {"wavBase64", "waveform", "clipped"} in this order.
    base::Json to_json() const;
};

// Mono 16-bit PCM at 48 kHz.
std::vector<std::uint8_t> guide_wav_bytes(std::span<const std::int16_t> samples);
// 64 chunk RMS values of sample / 32768 (the last chunk takes the remainder); empty for no samples.
std::vector<float> guide_waveform(std::span<const std::int16_t> samples);
// Divided by the peak, floored at 0.02 so that quiet recordings stay low; clamped to 0..1.
std::vector<float> normalize_guide_waveform(std::vector<float> waveform);
// A sample at or beyond ±32,700.
bool guide_samples_clipped(std::span<const std::int16_t> samples);

GuideRecording guide_recording_from_samples(std::span<const std::int16_t> samples);

// Records `duration_ms` (clamped to 1,000..10,000) from the device, exactly 48 samples a
// millisecond: silence fills a short capture.
base::Result<GuideRecording> guide_record_sample(const GuideContext& context, std::string_view device_id,
                                                 std::uint32_t duration_ms);

}  // namespace ostrelle::guide
