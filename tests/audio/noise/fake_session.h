// Scripted stand-ins for inference sessions: a noise model whose outputs a test sets (band mask,
// deep-filter taps, state echo) and a voice-activity sidecar with fixed logits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/noise/model/noise_model.h"
#include "audio/noise/runtime/create_runtime.h"

namespace ostrelle::audio::noise::testing {

class FakeSession final : public InferenceSession {
public:
    // Fills the named outputs from the inputs; an error fails the run.
    using Script = std::function<base::Status(const std::vector<std::vector<float>>& inputs,
                                              std::span<const char* const> names, std::vector<std::vector<float>>& outputs)>;

    FakeSession(std::vector<std::string> inputs, std::vector<std::string> outputs, Script script)
        : inputs_(std::move(inputs)), outputs_(std::move(outputs)), script_(std::move(script)) {}

    const std::vector<std::string>& input_names() const override { return inputs_; }
    const std::vector<std::string>& output_names() const override { return outputs_; }

    base::Status run(std::span<const TensorInput> inputs, std::span<const char* const> names) override {
        ++runs;
        last_inputs.clear();
        for (const TensorInput& in : inputs) last_inputs.emplace_back(in.data.begin(), in.data.end());
        results_.assign(names.size(), {});
        return script_(last_inputs, names, results_);
    }

    base::Result<std::span<const float>> float_output(std::size_t index) override {
        if (unreadable && *unreadable == index) return base::fail("not a float tensor");
        return std::span<const float>(results_.at(index));
    }

    // The names the session declares, whatever its script answers.
    void set_names(std::vector<std::string> inputs, std::vector<std::string> outputs) {
        inputs_ = std::move(inputs);
        outputs_ = std::move(outputs);
    }

    int runs = 0;
    std::vector<std::vector<float>> last_inputs;
    std::optional<std::size_t> unreadable;  // this output cannot be read as floats

private:
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    Script script_;
    std::vector<std::vector<float>> results_;
};

// What the fake noise model answers: one mask value for every band of both hops and one complex
// coefficient on one deep-filter tap for every bin.
struct NoiseScript {
    float mask = 1.0f;
    std::size_t tap = 2;
    float coef_re = 1.0f;
    float coef_im = 0.0f;
    std::size_t mask_values = kMaskValues;
    std::size_t coef_values = kDfCoefValues;
    std::optional<std::size_t> bad_state;  // this state comes back one value short
    bool fail_run = false;
    std::vector<float> emb = std::vector<float>(kEmbeddingSize, 0.0f);
};

std::vector<std::string> noise_input_names();
std::vector<std::string> noise_output_names(bool with_emb);

// A noise session over a script the test may change between runs.
std::unique_ptr<FakeSession> make_noise_session(std::shared_ptr<NoiseScript> script, bool with_emb = true);

struct VadScript {
    std::vector<float> logits{0.0f, 0.0f};
    std::size_t state_values = kVadStateSize;
    bool fail_run = false;
};
std::unique_ptr<FakeSession> make_vad_session(std::shared_ptr<VadScript> script);

// A session that answers from buffers made once (a unity mask, tap 2 at one, the states echoed, a
// fixed embedding or logit), so that its runs allocate and lock nothing and a test can count the
// step's own.
class QuietSession final : public InferenceSession {
public:
    struct Output {
        std::string name;
        std::vector<float> values;
        std::optional<std::size_t> echo;  // copies this input instead
    };
    QuietSession(std::vector<std::string> inputs, std::vector<Output> outputs);

    const std::vector<std::string>& input_names() const override { return inputs_; }
    const std::vector<std::string>& output_names() const override { return names_; }
    base::Status run(std::span<const TensorInput> inputs, std::span<const char* const> names) override;
    base::Result<std::span<const float>> float_output(std::size_t index) override;

private:
    std::vector<std::string> inputs_;
    std::vector<std::string> names_;
    std::vector<Output> outputs_;
    std::vector<std::size_t> requested_;  // sized once: output index per requested name
};
std::unique_ptr<QuietSession> make_quiet_noise_session();
std::unique_ptr<QuietSession> make_quiet_vad_session(float logit);

// A runtime over fakes, as creation leaves it (no warm-up: the fakes keep no state of their own).
struct FakeRuntime {
    std::shared_ptr<NoiseScript> noise = std::make_shared<NoiseScript>();
    std::shared_ptr<VadScript> vad = std::make_shared<VadScript>();
    FakeSession* noise_session = nullptr;
    FakeSession* vad_session = nullptr;
    std::unique_ptr<NoiseModelRuntime> runtime;
};
FakeRuntime make_fake_runtime(bool with_sidecar);

// Hands out scripted sessions in order, as an engine would make them from bytes.
class FakeEngine final : public SessionFactory {
public:
    base::Status prepare() override { return prepare_error ? base::Status(tl::unexpected(*prepare_error)) : base::Status{}; }
    tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> create_session(std::span<const std::uint8_t> bytes) override;

    std::optional<base::Error> prepare_error;
    // One entry per session to make, in order: a session, or a failure.
    std::vector<tl::expected<std::unique_ptr<InferenceSession>, SessionFailure>> sessions;
    std::vector<std::vector<std::uint8_t>> seen_bytes;
};

}  // namespace ostrelle::audio::noise::testing
