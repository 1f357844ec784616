// The graphs tools/noise-models builds from the committed trained weights, on the real ONNX Runtime
// of this build, whether or not the program carries them yet.
#include <cmath>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/runtime/create_runtime.h"
#include "audio/noise/signals.h"

namespace ostrelle::audio::noise {
namespace {

std::vector<std::uint8_t> file_bytes(const std::string& name) {
    // Binary mode matters on Windows, where text mode would change bytes of the graph. A file that
    // does not open only records a failure, and the result is then empty.
    std::ifstream in(std::string(OSTRELLE_TEST_TRAINED_MODELS) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins the two sessions directly, with no manifest, catalog or NoiseCancellation between, so the
// graphs are tested from their files alone.
std::unique_ptr<NoiseModelRuntime> trained_runtime() {
    OrtSessionFactory engine(testing::test_ort_host());
    EXPECT_TRUE(engine.prepare());
    auto session = engine.create_session(file_bytes("v3.onnx"));
    auto vad_session = engine.create_session(file_bytes("vad_v3.onnx"));
    if (!session || !vad_session) {
        // A null return carries the failure to the caller, which asserts on it; ASSERT cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << "the trained graphs do not load";
        return nullptr;
    }
    auto sidecar = std::make_unique<VadSidecar>();
    sidecar->session = std::move(*vad_session);
    auto runtime = std::make_unique<NoiseModelRuntime>(std::move(*session), std::move(sidecar));
    runtime->set_vad_enabled(true);
    return runtime;
}

TEST(TrainedModels, TakeNoiseAloneDownAndReadItAsNoVoice) {
    for (const std::string kind : {"hiss", "typing", "hum"}) {
        SCOPED_TRACE(kind);
        // A fresh runtime for each kind of noise, so no state learned from one carries over to the
        // next.
        auto runtime = trained_runtime();
        ASSERT_TRUE(runtime);
        const auto in = testing::noise_alone(kind, 6 * 48000);
        std::vector<float> out(in.size());
        std::size_t calls = 0, voice = 0;
        for (std::size_t i = 0; i + kHop <= in.size(); i += kHop) {
            ASSERT_TRUE(run_noise_model(*runtime, std::span(in).subspan(i, kHop), std::span(out).subspan(i, kHop), true,
                                        false, false, nullptr));
            const auto& vad = runtime->vad_probabilities();
            // The model works on pairs of hops, so the voice readings are taken once a pair is
            // complete, when `hops` holds one value for each of its two. Counting at every hop
            // would count a pair twice. The first second is left out.
            if (i >= 48000 && !runtime->pair_pending() && vad.hops) {
                ++calls;
                voice += ((*vad.hops)[0] > 0.5f) + ((*vad.hops)[1] > 0.5f);
            }
        }
        // after a second to settle, the output aligned with its input
        const std::vector<float> aligned(out.begin() + testing::kModelDelay, out.end());
        // Here the shifted output is not padded, so its size, 288000 − 2880 = 285120, is the end
        // of both ranges. Input and output are measured over the same stretch of sound.
        const double attenuation =
            testing::energy_db(in, 48000, aligned.size()) - testing::energy_db(aligned, 48000, aligned.size());
        EXPECT_GT(attenuation, 12.0);
        ASSERT_GT(calls, 100u);
        // Six seconds are 600 hops; the last 500 make about 250 pairs and so 500 readings, of
        // which fewer than 50 may lie above 0.5.
        EXPECT_LT(static_cast<double>(voice) / static_cast<double>(2 * calls), 0.10) << "hops read as voice";
    }
}

}  // namespace
}  // namespace ostrelle::audio::noise
