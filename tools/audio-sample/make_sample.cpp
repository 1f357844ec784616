// Builds the harness's microphone sample: speech (a WAV from espeak-ng) with a steady background
// noise mixed in, as a noisy microphone would deliver it.
//
//   make-audio-sample SPEECH.wav OUT.wav
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "base/wav.h"

int main(int argc, char** argv) {
    using namespace ostrelle;
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-audio-sample SPEECH.wav OUT.wav\n");
        return 2;
    }
    auto speech = base::read_wav_file(argv[1]);
    if (!speech) {
        std::fprintf(stderr, "make-audio-sample: %s\n", speech.error().chain().c_str());
        return 1;
    }
    std::vector<float> mono;
    const std::uint16_t channels = speech->format.channels;
    // The samples are held as a variant of vectors, so the mixing loop is compiled once for each
    // sample type.
    std::visit(
        [&](const auto& samples) {
            // The bound i + channels drops an incomplete frame at the end instead of reading past
            // the samples.
            for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(samples[0])>, float>) {
                        sum += samples[i + c];
                    } else {
                        // Dividing by 32768 maps the 16-bit range onto -1.0 up to just under 1.0,
                        // the scale float samples already use.
                        sum += static_cast<float>(samples[i + c]) / 32768.0f;
                    }
                }
                mono.push_back(sum / static_cast<float>(channels));
            }
        },
        speech->samples);
    // Half a second of noise alone, the speech, and half a second more.
    const std::size_t pad = speech->format.sample_rate / 2;
    std::vector<std::int16_t> out(mono.size() + 2 * pad);
    // The fixed seed makes the noise repeatable: the same speech file gives the same output
    // samples. The unsigned arithmetic below wraps by definition.
    std::uint32_t seed = 0x5EED;
    float hum_phase = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly; dividing by 2^24 gives 0 up to 1, which is then
        // shifted to -1 up to 1.
        const float white = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f;
        // Advances a 100 Hz tone by one sample; at 16000 Hz that is about 0.039 radians.
        hum_phase += 2.0f * 3.14159265f * 100.0f / static_cast<float>(speech->format.sample_rate);
        const float noise = 0.04f * white + 0.02f * std::sin(hum_phase);
        const float voice = i >= pad && i - pad < mono.size() ? 0.8f * mono[i - pad] : 0.0f;
        // Clamping first keeps the scaled value within -32767 to 32767, so the narrowing cast
        // cannot overflow.
        const float v = std::fmax(-1.0f, std::fmin(1.0f, voice + noise));
        out[i] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
    }
    if (auto written = base::write_wav_file(argv[2], {speech->format.sample_rate, 1}, out); !written) {
        std::fprintf(stderr, "make-audio-sample: %s\n", written.error().chain().c_str());
        return 1;
    }
    return 0;
}
