// Processing through the models the program carries, on the real ONNX Runtime: speech with the
// "fan" environment comes back with the fan turned down and the speech kept.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/runtime/create_runtime.h"
#include "audio/noise/store/load_model.h"
#include "base/base64.h"
#include "base/wav.h"
#include "guide/processing.h"
#include "guide/recording.h"

namespace ostrelle::guide {
namespace {

base::Result<std::unique_ptr<audio::noise::NoiseModelRuntime>> load_real(const std::optional<std::string>& name) {
    audio::noise::OrtSessionFactory engine(audio::noise::testing::test_ort_host());
    return audio::noise::load_noise_model(name, audio::noise::embedded_catalog(), engine);
}

// espeak-ng speech at 48 kHz (linear interpolation is enough for a fixture), half a second of
// silence before and after so that the fan alone fills the quietest frames.
std::vector<std::int16_t> speech_48k() {
    const auto wav = base::read_wav_file(audio::noise::testing::speech_wav()).value();
    const auto& in = std::get<std::vector<std::int16_t>>(wav.samples);
    const double step = static_cast<double>(wav.format.sample_rate) / 48000.0;
    std::vector<std::int16_t> out(24000, 0);
    for (double at = 0; at + 1 < static_cast<double>(in.size()); at += step) {
        const auto i = static_cast<std::size_t>(at);
        const double f = at - static_cast<double>(i);
        out.push_back(static_cast<std::int16_t>(in[i] * (1 - f) + in[i + 1] * f));
    }
    out.resize(out.size() + 24000, 0);
    return out;
}

// Mean energy of samples [from, to), in dB of full scale squared.
double energy_db(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return 10.0 * std::log10(sum / static_cast<double>(to - from) / (32768.0 * 32768.0) + 1e-20);
}

TEST(GuideModelTest, SpeechWithAFanIsCleanedByTheRealModel) {
    const auto speech = speech_48k();
    const std::string wav = base::base64_encode(guide_wav_bytes(speech));
    auto result = guide_process_recording(wav, "fan", "<embedded encrypted models>", noise_cancellation_factory(load_real));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(result->model_active);
    EXPECT_TRUE(result->synthetic_noise_added);
    EXPECT_GT(result->reduction_db, 0.0f);
    const auto noisy = decode_guide_recording(result->original_wav_base64);
    const auto clean = decode_guide_recording(result->clean_wav_base64);
    ASSERT_TRUE(noisy);
    ASSERT_TRUE(clean);
    ASSERT_EQ(clean->size(), speech.size());
    ASSERT_EQ(noisy->size(), speech.size());

    // The half seconds before and after hold the fan alone; the middle, speech over the fan. Each
    // part is cut a little inside its edges, away from the change.
    constexpr std::size_t kMargin = 24000, kGuard = 4800;
    const std::size_t end = speech.size();
    const auto fan_only = [&](const std::vector<std::int16_t>& s) {
        return (energy_db(s, 0, kMargin - kGuard) + energy_db(s, end - kMargin + kGuard, end)) / 2;
    };
    const double fan_removed = fan_only(*noisy) - fan_only(*clean);
    const double speech_in = energy_db(speech, kMargin + kGuard, end - kMargin - kGuard);
    const double speech_out = energy_db(*clean, kMargin + kGuard, end - kMargin - kGuard);
    std::printf("reductionDb %.2f; fan alone %.1f dB lower; speech %.1f dB in, %.1f dB out; fan left %.1f dB\n",
                static_cast<double>(result->reduction_db), fan_removed, speech_in, speech_out, fan_only(*clean));
    // The embedded model takes about 14 dB off the fan alone, keeps the speech within 2 dB and leaves
    // it about 20 dB over what is left of the fan; the bounds leave room on every side. A model that
    // passes the fan through fails the first, one that turns everything down the second, one that
    // cannot tell speech from the fan the third.
    EXPECT_GT(fan_removed, 8.0);
    EXPECT_GT(speech_out, speech_in - 6.0);
    EXPECT_GT(speech_out - fan_only(*clean), 12.0);
}

}  // namespace
}  // namespace ostrelle::guide
