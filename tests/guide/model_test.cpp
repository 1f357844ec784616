// Processing through the models the program carries, on the real ONNX Runtime: speech with the
// "fan" environment comes back quieter where the fan dominates.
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

TEST(GuideModelTest, SpeechWithAFanIsCleanedByTheRealModel) {
    const auto speech = speech_48k();
    const std::string wav = base::base64_encode(guide_wav_bytes(speech));
    auto result = guide_process_recording(wav, "fan", "<embedded encrypted models>", noise_cancellation_factory(load_real));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(result->model_active);
    EXPECT_TRUE(result->synthetic_noise_added);
    EXPECT_GT(result->reduction_db, 0.0f);
    const auto clean = decode_guide_recording(result->clean_wav_base64);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->size(), speech.size());
    std::printf("reductionDb %.2f over %zu samples\n", static_cast<double>(result->reduction_db), speech.size());
}

}  // namespace
}  // namespace ostrelle::guide
