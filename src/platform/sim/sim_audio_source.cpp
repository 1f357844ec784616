/*
 * Generates the float signal a simulated capture device hears and converts samples between float
 * and the native formats. The player is built for one device rate and channel count. Each fill
 * carries on from the phase, noise state or WAV position the previous call left, so consecutive
 * blocks join without a seam, and one player must not be filled from two threads at once. WAV
 * playback resamples by linear interpolation and maps the file's channels to the device's.
 * Encoding and decoding are stateless and share the same full-scale factors, so a value inside the
 * integer range survives the round trip to within rounding.
 */
#include "platform/sim/sim_audio_source.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace ostrelle::platform::sim {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Scales, rounds halves away from zero and saturates to T. For int8_t with scale 128, 0.5 gives
// 64, while 1.0 gives 128, which is out of range and becomes 127.
template <class T>
T clamp_round(double value, double scale) {
    const double scaled = std::round(value * scale);
    // The minimum is a negative power of two, so it converts to double exactly, unlike the 64-bit
    // maximum.
    constexpr auto low = static_cast<double>(std::numeric_limits<T>::min());
    // The largest double not above the type's maximum (2^63 - 1 is not a double).
    const double high = std::nextafter(static_cast<double>(std::numeric_limits<T>::max()) + 1.0, 0.0);
    // The negated comparison is what catches NaN; written as scaled < low, NaN would reach the
    // cast, which is undefined for it.
    if (!(scaled >= low)) return std::numeric_limits<T>::min();  // also NaN
    if (scaled >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(scaled);
}

// The index counts samples, not bytes. Copying with memcpy works at any alignment of the byte
// buffer.
template <class T>
void put(std::byte* out, std::size_t index, T value) {
    std::memcpy(out + index * sizeof(T), &value, sizeof(T));
}

template <class T>
T get(const std::byte* in, std::size_t index) {
    T value;
    std::memcpy(&value, in + index * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

// Zero rate and channel count become 1 because both are divisors later. A zero seed becomes 1
// because xorshift never leaves the zero state and the noise would be constant.
SourcePlayer::SourcePlayer(SimAudioSource source, std::uint32_t sample_rate, std::uint16_t channels)
    : source_(std::move(source)),
      rate_(sample_rate == 0 ? 1 : sample_rate),
      channels_(channels == 0 ? 1 : channels),
      noise_state_(source_.seed == 0 ? 1 : source_.seed) {
    // WAV frames advanced per device frame: a 22050 Hz file on a 44100 Hz device steps by 0.5. A
    // file without a rate keeps the step of 1.
    if (source_.kind == SimAudioSource::Kind::Wav && source_.sample_rate != 0) {
        wav_step_ = static_cast<double>(source_.sample_rate) / rate_;
    }
}

// Interpolates between the two WAV frames around the current position, without advancing it, so
// that fill can ask for each channel of the same frame. Needs wav_frames above 0, since looping
// takes a remainder by it.
float SourcePlayer::next_wav_sample(std::uint16_t channel, std::size_t wav_frames) const {
    const std::vector<float>& samples = *source_.samples;
    const std::uint16_t wav_channels = source_.channels;
    const auto at = [&](std::size_t frame, std::uint16_t c) -> double {
        // Interpolation at the last frame looks one frame further: a looping file blends into its
        // start, any other into silence.
        if (frame >= wav_frames) {
            if (!source_.loop) return 0.0;
            frame %= wav_frames;
        }
        return samples[frame * wav_channels + c];
    };
    // With several channels on both sides, the device's wrap around the file's: stereo on four
    // channels plays 0, 1, 0, 1, and six channels on stereo play only the first two. Mono goes to
    // every channel; several into one are averaged.
    const auto frame_value = [&](std::size_t frame) -> double {
        if (wav_channels == channels_ || (wav_channels > 1 && channels_ > 1)) return at(frame, channel % wav_channels);
        if (wav_channels == 1) return at(frame, 0);
        double sum = 0.0;  // several channels into one
        for (std::uint16_t c = 0; c < wav_channels; ++c) sum += at(frame, c);
        return sum / wav_channels;
    };
    const auto whole = static_cast<std::size_t>(wav_position_);
    const double fraction = wav_position_ - static_cast<double>(whole);
    const double first = frame_value(whole);
    if (fraction == 0.0) return static_cast<float>(first);
    // At position 1.25, with 0.2 in frame 1 and 0.6 in frame 2, this gives 0.2 + 0.25 * 0.4 = 0.3.
    return static_cast<float>(first + fraction * (frame_value(whole + 1) - first));
}

void SourcePlayer::fill(std::span<float> out) {
    const std::size_t frames = out.size() / channels_;
    switch (source_.kind) {
        case SimAudioSource::Kind::Silence:
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        case SimAudioSource::Kind::Sine: {
            const double step = source_.frequency / rate_;
            for (std::size_t f = 0; f < frames; ++f) {
                const auto value = static_cast<float>(source_.amplitude * std::sin(kTwoPi * phase_));
                for (std::uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] = value;
                phase_ += step;
                // Only the fraction of a cycle matters to the sine; dropping whole cycles keeps
                // the phase small and its precision constant over long runs.
                if (phase_ >= 1.0) phase_ -= std::floor(phase_);
            }
            return;
        }
        case SimAudioSource::Kind::Noise:
            // Each channel draws its own value, so channels differ; the same seed repeats the same
            // sequence.
            for (std::size_t i = 0; i < frames * channels_; ++i) {
                noise_state_ ^= noise_state_ << 13;
                noise_state_ ^= noise_state_ >> 17;
                noise_state_ ^= noise_state_ << 5;
                // Maps the state, 1 to 4294967295, onto just above -1 up to exactly 1.
                const double unit = static_cast<double>(noise_state_) / 4294967295.0 * 2.0 - 1.0;
                out[i] = static_cast<float>(source_.amplitude * unit);
            }
            return;
        case SimAudioSource::Kind::Wav: {
            // An incomplete last frame is left out: 7 stereo samples make 3 frames. Missing
            // samples or zero channels make 0, which plays as silence.
            const std::size_t wav_frames =
                (source_.samples && source_.channels != 0) ? source_.samples->size() / source_.channels : 0;
            for (std::size_t f = 0; f < frames; ++f) {
                if (wav_frames == 0 || wav_ended_) {
                    for (std::uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] = 0.0f;
                    continue;
                }
                for (std::uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] = next_wav_sample(c, wav_frames);
                wav_position_ += wav_step_;
                if (wav_position_ >= static_cast<double>(wav_frames)) {
                    if (source_.loop) {
                        // Subtracting, rather than resetting to 0, keeps the fractional position:
                        // with 100 frames, 100.25 continues at 0.25.
                        wav_position_ -= static_cast<double>(wav_frames);
                    } else {
                        wav_ended_ = true;
                    }
                }
            }
            return;
        }
        case SimAudioSource::Kind::Host:
            if (source_.feed) {
                source_.feed->take(out.first(frames * channels_));
            } else {
                std::fill(out.begin(), out.end(), 0.0f);
            }
            return;
    }
}

// Only I32 looks at valid_bits. The integer formats saturate.
void encode_samples(std::span<const float> samples, SampleFormat format, std::uint16_t valid_bits, std::byte* out) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double x = samples[i];
        switch (format) {
            case SampleFormat::I8:
                put(out, i, clamp_round<std::int8_t>(x, 128.0));
                break;
            case SampleFormat::U8:
                // Clamped as signed, then shifted, so silence lands on the midpoint: -1.0 gives 0,
                // 0.0 gives 128 and 1.0 gives 255.
                put(out, i, static_cast<std::uint8_t>(clamp_round<std::int8_t>(x, 128.0) + 128));
                break;
            case SampleFormat::I16:
                put(out, i, clamp_round<std::int16_t>(x, 32768.0));
                break;
            case SampleFormat::U16:
                put(out, i, static_cast<std::uint16_t>(clamp_round<std::int16_t>(x, 32768.0) + 32768));
                break;
            case SampleFormat::I32:
                // With 24 valid bits the scale is 8388608 and the highest value 8388607. So 0.5
                // becomes 4194304, stored as 0x40000000 after the shift by 8. As above, the
                // negated comparison sends NaN to the minimum.
                if (valid_bits != 0 && valid_bits < 32) {
                    const double scale = std::ldexp(1.0, valid_bits - 1);
                    const double high = scale - 1.0;
                    double v = std::round(x * scale);
                    if (!(v >= -scale)) v = -scale;
                    if (v > high) v = high;
                    // Shifted as unsigned so that a negative sample's bits move up without a
                    // signed overflow.
                    put(out, i,
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))
                                                  << (32 - valid_bits)));
                } else {
                    put(out, i, clamp_round<std::int32_t>(x, 2147483648.0));
                }
                break;
            case SampleFormat::U32:
                // The unsigned addition wraps: the signed minimum becomes 0 and 0 becomes
                // 0x80000000.
                put(out, i, static_cast<std::uint32_t>(clamp_round<std::int32_t>(x, 2147483648.0)) + 0x80000000u);
                break;
            case SampleFormat::I64:
                put(out, i, clamp_round<std::int64_t>(x, 9223372036854775808.0));
                break;
            case SampleFormat::U64:
                put(out, i,
                    static_cast<std::uint64_t>(clamp_round<std::int64_t>(x, 9223372036854775808.0)) +
                        0x8000000000000000ull);
                break;
            case SampleFormat::F32:
                // Floating-point formats are not clamped, so values beyond full scale pass
                // through.
                put(out, i, static_cast<float>(x));
                break;
            case SampleFormat::F64:
                put(out, i, x);
                break;
        }
    }
}

// Needs no valid_bits, because narrower I32 samples sit in the upper bits: 0x40000000 decodes to
// 0.5 either way. Trailing bytes that do not fill a sample are ignored.
std::vector<float> decode_samples(std::span<const std::byte> bytes, SampleFormat format) {
    const std::size_t width = sample_format_bytes(format);
    const std::size_t count = width == 0 ? 0 : bytes.size() / width;
    std::vector<float> out(count);
    const std::byte* in = bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
        double x = 0.0;
        switch (format) {
            case SampleFormat::I8:
                x = get<std::int8_t>(in, i) / 128.0;
                break;
            case SampleFormat::U8:
                x = (get<std::uint8_t>(in, i) - 128.0) / 128.0;
                break;
            case SampleFormat::I16:
                x = get<std::int16_t>(in, i) / 32768.0;
                break;
            case SampleFormat::U16:
                x = (get<std::uint16_t>(in, i) - 32768.0) / 32768.0;
                break;
            case SampleFormat::I32:
                x = get<std::int32_t>(in, i) / 2147483648.0;
                break;
            case SampleFormat::U32:
                x = (get<std::uint32_t>(in, i) - 2147483648.0) / 2147483648.0;
                break;
            case SampleFormat::I64:
                x = static_cast<double>(get<std::int64_t>(in, i)) / 9223372036854775808.0;
                break;
            case SampleFormat::U64:
                x = (static_cast<double>(get<std::uint64_t>(in, i)) - 9223372036854775808.0) / 9223372036854775808.0;
                break;
            case SampleFormat::F32:
                x = get<float>(in, i);
                break;
            case SampleFormat::F64:
                x = get<double>(in, i);
                break;
        }
        out[i] = static_cast<float>(x);
    }
    return out;
}

}  // namespace ostrelle::platform::sim
