/*
 * Captures a dry sample of fixed length and packs samples into the reply form: WAV bytes as
 * Base64, a normalized waveform and a clip flag. guide_recording_from_samples does the packing
 * from plain samples, so the interactive session can use it too. The WAV layout written here has
 * to stay within what decode_guide_wav accepts, because a recording is decoded again when it is
 * processed.
 */
#include "guide/recording.h"

#include <algorithm>
#include <cmath>

#include "base/base64.h"
#include "guide/capture.h"
#include "logging/log.h"

namespace ostrelle::guide {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

base::Json GuideRecording::to_json() const {
    base::Json j = base::Json::object();
    j["wavBase64"] = wav_base64;
    j["waveform"] = waveform;
    j["clipped"] = clipped;
    return j;
}

std::vector<std::uint8_t> guide_wav_bytes(std::span<const std::int16_t> samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(kWavHeaderBytes + samples.size() * 2);
    put_tag(out, "RIFF");
    // The RIFF size counts everything after its own field: the 44-byte header less 8, plus the
    // data. Ten seconds are 960,000 data bytes, so the field holds 960,036.
    put_u32(out, data_bytes + 36);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    // Format tag 1 means PCM; the equal value on the next line is the channel count.
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kGuideRate);
    // Bytes per second, followed by bytes per sample frame: one channel of two bytes.
    put_u32(out, kGuideRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

std::vector<float> guide_waveform(std::span<const std::int16_t> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return {};
    const std::size_t chunk = std::max<std::size_t>(n / kWaveformPoints, 1);
    std::vector<float> points(kWaveformPoints, 0.0f);
    for (std::size_t j = 0; j < kWaveformPoints; ++j) {
        const std::size_t begin = j * chunk;
        // With 100 samples the chunk is 1, so the first 63 points take one sample each and the
        // last takes the other 37. With 10 samples the points past the tenth have no samples and
        // stay 0.
        const std::size_t end = j + 1 == kWaveformPoints ? n : std::min((j + 1) * chunk, n);
        if (begin >= end) continue;
        float sum = 0.0f;
        for (std::size_t i = begin; i < end; ++i) {
            const float x = static_cast<float>(samples[i]) / 32768.0f;
            sum += x * x;
        }
        points[j] = std::sqrt(sum / static_cast<float>(end - begin));
    }
    return points;
}

std::vector<float> normalize_guide_waveform(std::vector<float> waveform) {
    float peak = 0.0f;
    for (float p : waveform) peak = std::max(peak, p);
    // Also avoids dividing by zero for silence. A peak of 0.005 is divided by 0.02 and shows as
    // 0.25, while a peak of 0.3 fills the whole height.
    peak = std::max(peak, 0.02f);
    for (float& p : waveform) p = std::clamp(p / peak, 0.0f, 1.0f);
    return waveform;
}

bool guide_samples_clipped(std::span<const std::int16_t> samples) {
    return std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return s >= kClipLevel || s <= -kClipLevel; });
}

GuideRecording guide_recording_from_samples(std::span<const std::int16_t> samples) {
    return GuideRecording{base::base64_encode(guide_wav_bytes(samples)),
                          normalize_guide_waveform(guide_waveform(samples)), guide_samples_clipped(samples)};
}

base::Result<GuideRecording> guide_record_sample(const GuideContext& context, std::string_view device_id,
                                                 std::uint32_t duration_ms) {
    const std::uint32_t ms = std::clamp<std::uint32_t>(duration_ms, 1000, 10000);
    LOG_INFO(kLogTarget, "Guide: recording dry sample", logging::text_field("device", device_id),
             logging::field("duration_ms", ms));
    const std::size_t wanted = std::size_t{ms} * kSamplesPerMs;
    // No minimum and no stop flag are passed, unlike in an interactive session, so a caller has no
    // way to end this capture early.
    auto samples = guide_capture_samples(context, device_id, wanted, 0, nullptr);
    if (!samples) return base::fail(samples.error().context("Failed to capture guide sample"));
    // Cuts a longer capture as well as padding a shorter one.
    samples->resize(wanted, 0);
    return guide_recording_from_samples(*samples);
}

}  // namespace ostrelle::guide
