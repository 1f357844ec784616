/*
 * Drives NoiseCancellation through loads, switches and frames, with fake sessions standing behind
 * the real NoiseModelRuntime. Each test builds its own Fixture, whose loader either returns a
 * runtime or fails, and pushes constant-valued frames so that one output sample tells which path
 * played. Raw audio comes out at once and equal to the input, while model audio comes six frames
 * late. Tests that count log lines create the LogCapture before the Fixture, so messages from the
 * whole life of the processor are caught.
 */
#include "audio/noise/processor/noise_cancellation.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/fake_session.h"
#include "logging/log.h"

namespace ostrelle::audio::noise {
namespace {

using logging::Level;
using testing::FakeRuntime;

constexpr const char* kTarget = "ostrelle::audio::noise";

// A processor whose loads hand out runtimes over fake sessions (or fail while `fail_load`).
struct Fixture {
    // Shared with the session of every load, so setting fail_run here also reaches a model that is
    // already loaded. It is declared before the processor because the loader reads it through the
    // captured this; for the same reason a Fixture must stay where it was built.
    std::shared_ptr<testing::NoiseScript> noise = std::make_shared<testing::NoiseScript>();
    bool fail_load = false;
    int loads = 0;
    NoiseCancellation processor{kEmbeddedModelSource, [this](const std::optional<std::string>&)
                                    -> base::Result<std::unique_ptr<NoiseModelRuntime>> {
                                        ++loads;
                                        if (fail_load) return base::fail(base::Error("Failed to load model 'v3'", base::Error("no library")));
                                        // Only the VAD script of this fake is used below; the
                                        // runtime handed back is assembled from the two sessions
                                        // made here.
                                        FakeRuntime f = testing::make_fake_runtime(true);
                                        f.noise = noise;
                                        auto session = testing::make_noise_session(noise, true);
                                        auto sidecar = std::make_unique<VadSidecar>();
                                        sidecar->session = testing::make_vad_session(f.vad);
                                        return std::make_unique<NoiseModelRuntime>(std::move(session), std::move(sidecar));
                                    }};

    // One frame of a constant value; returns the output's middle sample.
    float frame(std::int16_t value, std::size_t output_size = kHop) {
        std::vector<std::int16_t> in(kHop, value);
        // The fill of 9 lies outside the range of converted samples, so an output that was never
        // written cannot pass for audio. output_size must be above 240 for the read below.
        std::vector<float> out(output_size, 9.0f);
        processor.process_frame(in, out, false, false, nullptr);
        return out[240];
    }
};

// Exact for every 16-bit value, since dividing by a power of two loses nothing in a float. That is
// why raw frames can be compared with EXPECT_EQ.
float raw(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }

// Switching on with no model only logs at Debug level, and a failed load is kept as
// last_load_error, whose chain joins the error and its cause with a colon. The frame then comes
// back in the same call, without the model's delay.
TEST(NoiseCancellation, WithoutAModelFramesPassUnchangedAndUndelayed) {
    logging::LogCapture log;
    Fixture f;
    f.fail_load = true;
    f.processor.set_enabled(true);
    EXPECT_EQ(log.count(Level::Debug, kTarget, "NoiseCancellation processing requested but no model is loaded"), 1u);
    f.processor.load_model();
    EXPECT_EQ(log.count(Level::Info, kTarget, "NoiseCancellation: loading model None from <embedded encrypted models>"), 1u);
    EXPECT_EQ(log.count(Level::Warn, kTarget, "NoiseCancellation: model load failed (non-fatal); continuing in bypass mode"), 1u);
    EXPECT_FALSE(f.processor.is_active());
    ASSERT_TRUE(f.processor.last_load_error().has_value());
    EXPECT_EQ(f.processor.last_load_error()->chain(), "Failed to load model 'v3': no library");
    EXPECT_EQ(f.frame(1234), raw(1234));
}

TEST(NoiseCancellation, SwitchesRequestedBeforeTheLoadTakeEffectWithIt) {
    Fixture f;
    f.processor.set_enabled(true);
    f.processor.set_vad_enabled(true);
    f.processor.set_vad_gate({true, 0.01f, 5000});
    EXPECT_FALSE(f.processor.is_active());
    f.processor.load_model(std::string("v3"));
    EXPECT_TRUE(f.processor.is_active());
    EXPECT_TRUE(f.processor.runtime()->vad_enabled());
    // The runtime receives limited values, 0.05 for the requested 0.01 and 2000 for the requested
    // 5000, while gate_settings still reports the request as it was given.
    EXPECT_EQ(f.processor.runtime()->gate().threshold, 0.05f);
    EXPECT_EQ(f.processor.runtime()->gate().hold, 2000u);
    EXPECT_EQ(f.processor.gate_settings(), (VadGateSettings{true, 0.01f, 5000}));
}

TEST(NoiseCancellation, LogsItsSettingsAsGiven) {
    logging::LogCapture log;
    Fixture f;
    f.processor.load_model(std::string("v3"));
    f.processor.set_vad_gate({true, 0.01f, 5000});
    f.processor.set_enabled(false);
    EXPECT_EQ(log.count(Level::Info, kTarget, "NoiseCancellation: loading model Some(\"v3\") from <embedded encrypted models>"), 1u);
    EXPECT_EQ(log.count(Level::Info, kTarget, "NoiseCancellation: model loaded successfully"), 1u);
    EXPECT_EQ(log.count(Level::Info, kTarget, "NoiseCancellation: set VAD gate enabled=true threshold=0.01 release_ms=5000"), 1u);
    EXPECT_EQ(log.count(Level::Info, kTarget, "NoiseCancellation: set enabled = false"), 1u);
}

// Observation by the VAD alone already advances the hop counter, so enabling noise cancellation on
// top of it must not reset the stream. Only after both switches were off does the next enable
// start again from 0.
TEST(NoiseCancellation, TheStreamRestartsOnlyWhenProcessingIsSwitchedOnFromNothing) {
    Fixture f;
    f.processor.load_model();
    f.processor.set_vad_enabled(true);
    for (int i = 0; i < 6; ++i) f.frame(100);
    ASSERT_EQ(f.processor.runtime()->hop_counter(), 6);
    f.processor.set_enabled(true);
    EXPECT_EQ(f.processor.runtime()->hop_counter(), 6) << "observation was already on";
    f.processor.set_enabled(false);
    f.processor.set_vad_enabled(false);
    f.processor.set_enabled(true);
    EXPECT_EQ(f.processor.runtime()->hop_counter(), 0);
}

// With no model loaded, the 300 input samples are copied and the other 500 of the output become
// zero rather than keeping their fill.
TEST(NoiseCancellation, PadsShortInputAndZeroesLongOutput) {
    Fixture f;
    std::vector<std::int16_t> in(300, 1000);
    std::vector<float> out(800, 9.0f);
    f.processor.process_frame(in, out, false, false, nullptr);
    EXPECT_EQ(out[299], raw(1000));
    for (std::size_t i = 300; i < 800; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    std::vector<float> none;
    f.processor.process_frame(in, none, true, true, nullptr);
    EXPECT_FALSE(f.processor.latest_metrics().in_use) << "an empty output changes nothing";
}

// What plays for each call while pairs fail, and how many error lines are logged by then. Frame h
// holds the constant 100·(h + 1), so a raw frame and the model's hop (the input six hops back)
// are told apart by value.
TEST(NoiseCancellation, FailedPairsPlayRawFramesUntilAPairCompletesAndLogThreeLines) {
    enum Plays { Silence, Model, Raw };
    struct Call {
        bool fail;
        Plays plays;
        std::size_t error_lines;
    };
    // The model runs on the second call of each pair, the odd indexes, so failures are scripted
    // only there. After a failure at 11, call 12 stays raw because no pair completes on it. The
    // failure at 17 adds no fourth line; the success at 19 brings the model back and renews the
    // allowance, so the failure at 23 logs again.
    const std::vector<Call> calls = {
        {false, Silence, 0}, {false, Silence, 0}, {false, Silence, 0}, {false, Silence, 0}, {false, Silence, 0},
        {false, Silence, 0}, {false, Model, 0},   {false, Model, 0},   {false, Model, 0},   {false, Model, 0},
        {false, Model, 0},   {true, Raw, 1},      {false, Raw, 1},     {true, Raw, 2},      {false, Raw, 2},
        {true, Raw, 3},      {false, Raw, 3},     {true, Raw, 3},      {false, Raw, 3},     {false, Model, 3},
        {false, Model, 3},   {false, Model, 3},   {false, Model, 3},   {true, Raw, 4},      {false, Raw, 4},
        {false, Model, 4}};
    logging::LogCapture log;
    Fixture f;
    f.processor.load_model();
    f.processor.set_enabled(true);
    for (std::size_t h = 0; h < calls.size(); ++h) {
        f.noise->fail_run = calls[h].fail;
        const auto value = static_cast<std::int16_t>(100 * (h + 1));
        const float got = f.frame(value);
        switch (calls[h].plays) {
            case Silence:
                EXPECT_NEAR(got, 0.0f, 1e-4f) << "call " << h;
                break;
            case Raw:
                EXPECT_EQ(got, raw(value)) << "call " << h;
                break;
            case Model:
                EXPECT_NE(got, raw(value)) << "call " << h;
                // The exact value is checked only when none of the three calls before failed, as
                // output just after a recovery is merely required to differ from raw. Call 21
                // holds 2200 and must play 1600, the input of call 15. The test for h >= 6 comes
                // first so that the unsigned subtractions cannot wrap.
                if (h >= 6 && !calls[h - 1].fail && !(h >= 2 && calls[h - 2].fail) && !(h >= 3 && calls[h - 3].fail)) {
                    EXPECT_NEAR(got, raw(static_cast<std::int16_t>(100 * (h - 5))), 1e-4f) << "call " << h;
                }
                break;
        }
        EXPECT_EQ(log.count(Level::Error, kTarget, "NoiseCancellation: processing failed; bypassing"), calls[h].error_lines)
            << "call " << h;
    }
}

// Here each call counts as a failure, not just every second one, yet logging still stops after
// three lines. The 300 samples that fit are filled with the current frame.
TEST(NoiseCancellation, AShortOutputFailsEveryCallAndPlaysEachFrameUnprocessed) {
    logging::LogCapture log;
    Fixture f;
    f.processor.load_model();
    f.processor.set_enabled(true);
    for (int h = 0; h < 8; ++h) EXPECT_EQ(f.frame(static_cast<std::int16_t>(100 + h), 300), raw(static_cast<std::int16_t>(100 + h)));
    EXPECT_EQ(log.count(Level::Error, kTarget, "NoiseCancellation: processing failed; bypassing"), 3u);
    EXPECT_EQ(f.processor.failure_count(), 8u);
}

// The enabled switch stays on throughout; it is the missing model that makes the processor
// inactive and lets 777 through undelayed.
TEST(NoiseCancellation, AFailedLoadAfterAGoodOneDropsTheModel) {
    Fixture f;
    f.processor.load_model();
    f.processor.set_enabled(true);
    EXPECT_TRUE(f.processor.is_active());
    f.fail_load = true;
    f.processor.load_model();
    EXPECT_FALSE(f.processor.is_active());
    EXPECT_FALSE(f.processor.has_model());
    EXPECT_EQ(f.frame(777), raw(777));
}

TEST(NoiseCancellation, PassThroughMetricsComeOnRequest) {
    Fixture f;
    std::vector<std::int16_t> in(kHop, 9000);
    std::vector<float> out(kHop);
    f.processor.process_frame(in, out, true, false, nullptr);
    EXPECT_TRUE(f.processor.latest_metrics().in_use);
    EXPECT_NEAR(f.processor.latest_metrics().input_level, 1.0f, 1e-6f);  // 4 × 0.27 clamps to 1
    f.processor.process_frame(in, out, true, true, nullptr);
    // Nothing is processed without a model, so both spectra describe the same samples.
    EXPECT_EQ(f.processor.latest_metrics().input_spectrum, f.processor.latest_metrics().output_spectrum);
    f.processor.reset_stream_state();
    EXPECT_FALSE(f.processor.latest_metrics().in_use);
}

}  // namespace
}  // namespace ostrelle::audio::noise
