/*
 * Builds inference sessions that answer from a test's script or from prepared buffers, and wires
 * them into a runtime. A scripted session keeps a shared pointer to its script and reads it at
 * each run, so a test can change the answers between hops. A quiet session overwrites the same
 * output buffers on each run. In both, run() must come before float_output(), whose index counts
 * the names passed to that run, not the declared outputs.
 */
#include "audio/noise/fake_session.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ostrelle::audio::noise::testing {

// Names come out in the order of kModelInputSpecs. The state echo in make_noise_session finds its
// inputs by position, starting at HEnc, so that order matters.
std::vector<std::string> noise_input_names() {
    std::vector<std::string> names;
    for (const TensorSpec& spec : kModelInputSpecs) names.emplace_back(spec.name);
    return names;
}

std::vector<std::string> noise_output_names(bool with_emb) {
    std::vector<std::string> names{kMaskOutput, kCoefOutput};
    names.insert(names.end(), kStateOutputNames.begin(), kStateOutputNames.end());
    if (with_emb) names.emplace_back(kEmbOutput);
    return names;
}

std::unique_ptr<FakeSession> make_noise_session(std::shared_ptr<NoiseScript> script, bool with_emb) {
    // The lambda holds its own shared_ptr copy, so the script lives as long as the session, even
    // if the test drops its handle.
    auto run = [script](const std::vector<std::vector<float>>& inputs, std::span<const char* const> names,
                        std::vector<std::vector<float>>& outputs) -> base::Status {
        if (script->fail_run) return base::fail("fake run failed");
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string name = names[i];
            std::vector<float>& out = outputs[i];
            if (name == kMaskOutput) {
                out.assign(script->mask_values, script->mask);
            } else if (name == kCoefOutput) {
                out.assign(script->coef_values, 0.0f);
                // Values lie as real and imaginary pairs, so c / 2 is the coefficient number and
                // its remainder by kDfOrder is the tap. With tap 2 the first pair written is
                // out[4] and out[5]. The c + 1 test keeps the imaginary write in bounds for an odd
                // scripted length, and the second limit ends the fill after the coefficients of
                // two hops.
                for (std::size_t c = 0; c + 1 < out.size() && c / 2 < 2 * kDfBins * kDfOrder; c += 2) {
                    if ((c / 2) % kDfOrder == script->tap) {
                        out[c] = script->coef_re;
                        out[c + 1] = script->coef_im;
                    }
                }
            } else if (name == kEmbOutput) {
                out = script->emb;
            } else {
                // new_<state>: the state input echoed back.
                const auto it = std::find(kStateOutputNames.begin(), kStateOutputNames.end(), name);
                const std::size_t s = static_cast<std::size_t>(it - kStateOutputNames.begin());
                // State s is read from input HEnc + s, so the inputs must arrive in the declared
                // order. at() throws when the run was given fewer inputs.
                out = inputs.at(HEnc + s);
                // An empty bad_state equals no index, so by default each state keeps its full
                // length. With bad_state 5 the 30720 values of that state become 30719.
                if (script->bad_state == s) out.pop_back();
            }
        }
        return {};
    };
    // with_emb changes the declared names only; the script would still answer a request for the
    // embedding.
    return std::make_unique<FakeSession>(noise_input_names(), noise_output_names(with_emb), run);
}

std::unique_ptr<FakeSession> make_vad_session(std::shared_ptr<VadScript> script) {
    auto run = [script](const std::vector<std::vector<float>>&, std::span<const char* const> names,
                        std::vector<std::vector<float>>& outputs) -> base::Status {
        if (script->fail_run) return base::fail("fake VAD run failed");
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (std::string(names[i]) == "vad_logit") {
                outputs[i] = script->logits;
            } else {
                // Any name but the logit gets the new state. 0.25 differs from a zeroed state, so
                // a test can tell that the state was stored.
                outputs[i].assign(script->state_values, 0.25f);
            }
        }
        return {};
    };
    return std::make_unique<FakeSession>(std::vector<std::string>{"emb", "h_vad"},
                                         std::vector<std::string>{"vad_logit", "new_h_vad"}, run);
}

// Members are initialised in declaration order, and requested_ is declared after outputs_. Its
// size therefore comes from the filled member; declaring it earlier would read outputs_ before it
// exists.
QuietSession::QuietSession(std::vector<std::string> inputs, std::vector<Output> outputs)
    : inputs_(std::move(inputs)), outputs_(std::move(outputs)), requested_(outputs_.size() + 1, 0) {
    for (const Output& o : outputs_) names_.push_back(o.name);
}

// Looks up each requested name by comparing characters in place, which builds no strings, and
// refreshes echoed buffers. An unknown name or a request longer than requested_ fails the run.
base::Status QuietSession::run(std::span<const TensorInput> inputs, std::span<const char* const> names) {
    if (names.size() > requested_.size()) return base::fail("too many outputs requested");
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t k = 0;
        while (k < outputs_.size() && std::strcmp(outputs_[k].name.c_str(), names[i]) != 0) ++k;
        if (k == outputs_.size()) return base::fail("no such output");
        Output& o = outputs_[k];
        if (o.echo) {
            const std::span<const float> in = inputs[*o.echo].data;
            // The copy stops at the shorter length and never resizes the buffer. The echo index is
            // used unchecked, so the caller must pass the inputs in declared order.
            std::copy_n(in.begin(), std::min(in.size(), o.values.size()), o.values.begin());
        }
        // Remembers which buffer answers position i, so that float_output(i) follows the order of
        // the request.
        requested_[i] = k;
    }
    return {};
}

// The span views the session's own buffer, so a later run that echoes into it changes what the
// caller sees. at() throws for a bad index.
base::Result<std::span<const float>> QuietSession::float_output(std::size_t index) {
    return std::span<const float>(outputs_.at(requested_.at(index)).values);
}

std::unique_ptr<QuietSession> make_quiet_noise_session() {
    std::vector<QuietSession::Output> outputs;
    outputs.push_back({kMaskOutput, std::vector<float>(kMaskValues, 1.0f), std::nullopt});
    std::vector<float> coefs(kDfCoefValues, 0.0f);
    for (std::size_t c = 0; c + 1 < coefs.size(); c += 2) {
        // An even c is a real part, first hit at c = 4; the imaginary parts stay zero, so tap 2 is
        // exactly one.
        if ((c / 2) % kDfOrder == 2) coefs[c] = 1.0f;
    }
    outputs.push_back({kCoefOutput, std::move(coefs), std::nullopt});
    for (std::size_t s = 0; s < kStateInputs; ++s) {
        // Each buffer has the element count of the input it echoes, so the copy in run() is
        // complete when that input has its specified size.
        outputs.push_back({kStateOutputNames[s], std::vector<float>(kModelInputSpecs[HEnc + s].elements, 0.0f), HEnc + s});
    }
    outputs.push_back({kEmbOutput, std::vector<float>(kEmbeddingSize, 0.0f), std::nullopt});
    return std::make_unique<QuietSession>(noise_input_names(), std::move(outputs));
}

std::unique_ptr<QuietSession> make_quiet_vad_session(float logit) {
    std::vector<QuietSession::Output> outputs;
    outputs.push_back({"vad_logit", std::vector<float>(2, logit), std::nullopt});
    // Echo index 1 is the place of h_vad in the input list passed below.
    outputs.push_back({"new_h_vad", std::vector<float>(kVadStateSize, 0.0f), 1});
    return std::make_unique<QuietSession>(std::vector<std::string>{"emb", "h_vad"}, std::move(outputs));
}

// The raw session pointers are taken before ownership moves into the runtime, and stay valid as
// long as the runtime keeps those sessions. Without a sidecar, vad_session stays null and the
// noise session declares no embedding output.
FakeRuntime make_fake_runtime(bool with_sidecar) {
    FakeRuntime f;
    auto noise = make_noise_session(f.noise, with_sidecar);
    f.noise_session = noise.get();
    std::unique_ptr<VadSidecar> sidecar;
    if (with_sidecar) {
        sidecar = std::make_unique<VadSidecar>();
        auto vad = make_vad_session(f.vad);
        f.vad_session = vad.get();
        sidecar->session = std::move(vad);
    }
    f.runtime = std::make_unique<NoiseModelRuntime>(std::move(noise), std::move(sidecar));
    return f;
}

tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> FakeEngine::create_session(
    std::span<const std::uint8_t> bytes) {
    // The bytes are recorded before the queue is checked, so a call that fails for want of a
    // session still shows up in seen_bytes.
    seen_bytes.emplace_back(bytes.begin(), bytes.end());
    if (sessions.empty()) return tl::unexpected(SessionFailure{false, base::Error("no session scripted")});
    // The entry is moved out before it is erased from the front, which keeps the rest in order. It
    // may itself be a scripted failure.
    auto next = std::move(sessions.front());
    sessions.erase(sessions.begin());
    return next;
}

}  // namespace ostrelle::audio::noise::testing
