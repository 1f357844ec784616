/*
 * Checks how a noise model runtime is built from a noise session and an optional VAD sidecar,
 * using an engine whose results the test scripts. Each test queues sessions or failures in
 * engine.sessions in the order creation asks for them, noise model first and sidecar second, and
 * then calls create(). The expectations follow creation through its stages: preparing the engine,
 * loading, checking tensor names, warming up and resetting. A failure at any stage must fail the
 * whole creation with a particular text.
 */
#include "audio/noise/runtime/create_runtime.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/fake_session.h"

namespace ostrelle::audio::noise {
namespace {

using testing::FakeEngine;
using testing::FakeSession;

// The two byte strings differ so that seen_bytes shows which model was handed over, and in which
// order. The fake engine does not need a real model in them.
const std::vector<std::uint8_t> kModel{1, 2, 3};
const std::vector<std::uint8_t> kVad{4, 5};

std::unique_ptr<InferenceSession> noise_session(std::shared_ptr<testing::NoiseScript> script, bool with_emb = true) {
    return testing::make_noise_session(std::move(script), with_emb);
}

// Takes the session and hands the same one back with other reported names, so it can wrap a
// factory call inside emplace_back.
std::unique_ptr<FakeSession> renamed(std::unique_ptr<FakeSession> session, std::vector<std::string> inputs,
                                     std::vector<std::string> outputs) {
    session->set_names(std::move(inputs), std::move(outputs));
    return session;
}

// Keeps the remaining names in their original order and ignores a dropped name that is not in the
// list.
std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string>& drop) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); }),
                names.end());
    return names;
}

// The file names passed here reappear in the load errors expected below, so change them together.
base::Result<std::unique_ptr<NoiseModelRuntime>> create(FakeEngine& engine, bool with_vad) {
    std::optional<VadModelInput> vad;
    if (with_vad) vad = VadModelInput{kVad, "vad_v3.onnx"};
    return create_noise_model_runtime(engine, kModel, "v3.onnx", vad);
}

TEST(CreateRuntime, WarmsTheModelUpEightTimesTheSidecarOnceAndResets) {
    FakeEngine engine;
    auto script = std::make_shared<testing::NoiseScript>();
    auto noise = testing::make_noise_session(script, true);
    // Ownership moves into the engine's queue just below, so the raw pointers are taken first.
    // They are read only while the runtime is still alive.
    FakeSession* noise_raw = noise.get();
    auto vad_script = std::make_shared<testing::VadScript>();
    auto vad = testing::make_vad_session(vad_script);
    FakeSession* vad_raw = vad.get();
    engine.sessions.emplace_back(std::move(noise));
    engine.sessions.emplace_back(std::move(vad));
    auto runtime = create(engine, true);
    ASSERT_TRUE(runtime) << runtime.error().chain();
    EXPECT_EQ(engine.seen_bytes, (std::vector<std::vector<std::uint8_t>>{kModel, kVad}));
    EXPECT_EQ(noise_raw->runs, 8);
    EXPECT_EQ(vad_raw->runs, 1);
    // The eight warm-up runs must not be visible to the caller: counting starts from zero.
    EXPECT_EQ((*runtime)->hop_counter(), 0);
    EXPECT_EQ((*runtime)->sidecar()->h_vad[0], 0.0f) << "the warm-up's state is zeroed again";
    EXPECT_FALSE((*runtime)->latest_metrics().in_use);
}

// The drop lists name tensors to leave out of otherwise complete sessions. An empty message means
// that creation must not fail over a missing name.
struct NameCase {
    const char* what;
    std::vector<std::string> drop_noise_inputs, drop_noise_outputs, drop_vad_inputs, drop_vad_outputs;
    bool with_vad;
    std::string message;
};

class TensorNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TensorNames, AreCheckedInOrderAndTheFirstMissingOneIsNamed) {
    const NameCase& c = GetParam();
    FakeEngine engine;
    auto script = std::make_shared<testing::NoiseScript>();
    std::vector<std::string> inputs = without(testing::noise_input_names(), c.drop_noise_inputs);
    // An unknown name is added to the noise inputs and, below, to the outputs in every case, so
    // the expected messages also show that surplus tensors are not what gets reported.
    inputs.push_back("extra_input");
    std::vector<std::string> outputs = without(testing::noise_output_names(true), c.drop_noise_outputs);
    outputs.push_back("extra_output");
    engine.sessions.emplace_back(renamed(testing::make_noise_session(script), inputs, outputs));
    // Queued only when creation will ask for it, after the noise session, because the queue's
    // order decides which model gets which session.
    if (c.with_vad) {
        engine.sessions.emplace_back(renamed(testing::make_vad_session(std::make_shared<testing::VadScript>()),
                                             without({"emb", "h_vad"}, c.drop_vad_inputs),
                                             without({"vad_logit", "new_h_vad"}, c.drop_vad_outputs)));
    }
    auto runtime = create(engine, c.with_vad);
    if (c.message.empty()) {
        // A later stage may still fail with these altered names, so only an error that speaks of
        // something missing counts against the case. The error is read only if creation failed.
        EXPECT_TRUE(runtime || runtime.error().message().find("missing") == std::string::npos) << c.what;
        return;
    }
    ASSERT_FALSE(runtime) << c.what;
    EXPECT_EQ(runtime.error().message(), c.message) << c.what;
}

// Several cases drop more than one name to fix the order: sidecar names, then 'emb' if there is a
// sidecar, then noise inputs, then noise outputs. With 'feat_erb' and both sidecar outputs gone,
// 'vad_logit' is reported. With 'h_df', 'feat_spec' and 'erb_mask' gone, it is 'feat_spec',
// although 'h_df' is listed first here, so the order is the checker's and not the list's.
INSTANTIATE_TEST_SUITE_P(
    Checks, TensorNames,
    ::testing::Values(
        NameCase{"sidecar input", {}, {}, {"h_vad"}, {}, true, "VAD model is missing required input 'h_vad'"},
        NameCase{"sidecar output before noise names", {"feat_erb"}, {}, {}, {"vad_logit", "new_h_vad"}, true,
                 "VAD model is missing required output 'vad_logit'"},
        NameCase{"emb with a sidecar", {"feat_erb"}, {"emb"}, {}, {}, true, "model has a VAD sidecar but no 'emb' output"},
        NameCase{"inputs in order", {"h_df", "feat_spec"}, {"erb_mask"}, {}, {}, false, "model is missing required input 'feat_spec'"},
        NameCase{"outputs in order", {}, {"new_hist_df_convp", "df_coefs"}, {}, {}, false,
                 "model is missing required output 'df_coefs'"},
        NameCase{"no sidecar, no emb needed", {}, {"emb"}, {}, {}, false, ""}));

TEST(CreateRuntime, ASidecarWithOneLogitFailsTheWholeCreationInItsWarmUp) {
    FakeEngine engine;
    engine.sessions.emplace_back(noise_session(std::make_shared<testing::NoiseScript>()));
    auto vad_script = std::make_shared<testing::VadScript>();
    // The tensor names are all present, so the name check passes and the wrong size appears only
    // when the sidecar is run. The size error then becomes the cause beneath a general warm-up
    // message.
    vad_script->logits = {0.0f};
    engine.sessions.emplace_back(testing::make_vad_session(vad_script));
    auto runtime = create(engine, true);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), "VAD model warmup failed");
    ASSERT_NE(runtime.error().cause(), nullptr);
    EXPECT_EQ(runtime.error().cause()->message(), "vad_logit expected 2 floats, got 1");
}

// Each block uses a fresh engine, so nothing queued or recorded carries over. chain() joins the
// outer message and its causes with ": ", while message() gives only the outermost text.
TEST(CreateRuntime, SessionAndEngineFailuresCarryTheirTexts) {
    {
        FakeEngine engine;
        engine.prepare_error = base::Error("ONNX Runtime initialization failed: Failed to commit ONNX Runtime environment");
        auto runtime = create(engine, false);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message(), "ONNX Runtime initialization failed: Failed to commit ONNX Runtime environment");
        // Preparation comes before any loading, so no model bytes may have reached the engine.
        EXPECT_TRUE(engine.seen_bytes.empty());
    }
    {
        FakeEngine engine;
        // With the flag false, the failure is wrapped in a text naming the model file; with it
        // true, as in the next block, the error passes through unchanged.
        engine.sessions.emplace_back(tl::unexpected(SessionFailure{false, base::Error("protobuf parsing failed")}));
        auto runtime = create(engine, false);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().chain(), "Failed to load ONNX model: v3.onnx: protobuf parsing failed");
    }
    {
        FakeEngine engine;
        engine.sessions.emplace_back(tl::unexpected(SessionFailure{true, base::Error("invalid thread count")}));
        auto runtime = create(engine, false);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().chain(), "invalid thread count");
    }
    {
        FakeEngine engine;
        // The noise model loads here, so the failure belongs to the sidecar and the text names the
        // VAD file instead.
        engine.sessions.emplace_back(noise_session(std::make_shared<testing::NoiseScript>()));
        engine.sessions.emplace_back(tl::unexpected(SessionFailure{false, base::Error("bad graph")}));
        auto runtime = create(engine, true);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().chain(), "Failed to load VAD model: vad_v3.onnx: bad graph");
    }
    {
        FakeEngine engine;
        auto script = std::make_shared<testing::NoiseScript>();
        // Ten mask values instead of 64 get past the name check and fail in the first stage that
        // runs the model. Unlike the sidecar's failure, this one has no general warm-up message
        // around it.
        script->mask_values = 10;
        engine.sessions.emplace_back(noise_session(script, false));
        auto runtime = create(engine, false);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message(), "erb_mask expected 64 floats, got 10") << "a warm-up step's own error";
    }
}

}  // namespace
}  // namespace ostrelle::audio::noise
