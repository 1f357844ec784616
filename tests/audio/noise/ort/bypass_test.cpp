// Without dxcore.dll (Wine has none) the published runtime cannot run: the program must find that
// out before the runtime's first call into it, count the library as unusable and pass audio
// through.
#include <gtest/gtest.h>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/processor/noise_cancellation.h"
#include "audio/noise/store/load_model.h"
#include "platform/native_platform.h"

namespace ostrelle::audio::noise {
namespace {

TEST(RuntimeWithoutDxcore, CountsAsUnusableAndAudioPassesThrough) {
    if (ostrelle::testing::native_platform().libraries.open("dxcore.dll")) GTEST_SKIP() << "this system has dxcore.dll";
    NoiseCancellation p(kEmbeddedModelSource, [](const std::optional<std::string>& name) {
        OrtSessionFactory engine(testing::test_ort_host());
        return load_noise_model(name, embedded_catalog(), engine);
    });
    p.set_enabled(true);
    p.load_model();
    EXPECT_FALSE(p.is_active());
    ASSERT_TRUE(p.last_load_error().has_value());
    EXPECT_EQ(p.last_load_error()->chain(),
              "Failed to load model 'v3': ONNX Runtime initialization failed: Failed to commit ONNX Runtime environment");
    ASSERT_TRUE(last_ort_environment_error().has_value());
    EXPECT_NE(last_ort_environment_error()->chain().find("Failed to load dxcore.dll"), std::string::npos)
        << last_ort_environment_error()->chain();

    std::vector<std::int16_t> in(kHop, 1234);
    std::vector<float> out(kHop);
    p.process_frame(in, out, false, false, nullptr);
    EXPECT_EQ(out[100], 1234.0f / 32768.0f);
}

}  // namespace
}  // namespace ostrelle::audio::noise
