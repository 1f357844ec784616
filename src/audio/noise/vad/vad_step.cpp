/*
 * Feeds the noise model's embedding to the recurrent sidecar and turns its two logits into speech
 * probabilities. run_sidecar runs the session and checks both outputs without changing the
 * sidecar's buffers; run_vad_step then copies the returned state into h_vad, which is an input of
 * the next run. Steps therefore have to run in stream order.
 */
#include "audio/noise/vad/vad_step.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ostrelle::audio::noise {

namespace {

// 1 x 2 x 512 is 1,024 floats, so this shape and kEmbeddingSize have to change together.
constexpr std::int64_t kEmbShape[] = {1, 2, 512};
constexpr std::int64_t kStateShape[] = {1, 1, 176};
// The order counts: run_sidecar reads the logits as output 0 and the state as output 1.
constexpr const char* kOutputs[] = {"vad_logit", "new_h_vad"};

struct VadOutputs {
    std::span<const float> logits;
    std::span<const float> state;
};

// Runs the session over the sidecar's buffers and checks both outputs.
base::Result<VadOutputs> run_sidecar(VadSidecar& sidecar) {
    const TensorInput inputs[] = {
        {"emb", kEmbShape, sidecar.emb},
        {"h_vad", kStateShape, sidecar.h_vad},
    };
    if (auto ran = sidecar.session->run(inputs, kOutputs); !ran) return tl::unexpected(ran.error());
    auto logits = sidecar.session->float_output(0);
    if (!logits) return base::fail("Failed to extract vad_logit tensor");
    if (logits->size() != 2) return base::fail(fmt::format("vad_logit expected {} floats, got {}", 2, logits->size()));
    auto state = sidecar.session->float_output(1);
    if (!state) return base::fail("Failed to extract new_h_vad tensor");
    if (state->size() != kVadStateSize) {
        return base::fail(fmt::format("new_h_vad expected {} floats, got {}", kVadStateSize, state->size()));
    }
    return VadOutputs{*logits, *state};
}

// A logit of 0 gives 0.5. For a very negative x the exponential becomes infinite and the result is
// 0, not NaN.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

base::Status run_vad_step(base::Result<std::span<const float>> emb, VadSidecar& sidecar, VadProbabilities& out) {
    if (!emb) return base::fail("Failed to extract emb tensor");
    if (emb->size() != kEmbeddingSize) {
        return base::fail(fmt::format("emb expected {} floats, got {}", kEmbeddingSize, emb->size()));
    }
    std::copy(emb->begin(), emb->end(), sidecar.emb.begin());
    auto outputs = run_sidecar(sidecar);
    if (!outputs) return tl::unexpected(outputs.error());
    const float p0 = sigmoid(outputs->logits[0]), p1 = sigmoid(outputs->logits[1]);
    std::copy(outputs->state.begin(), outputs->state.end(), sidecar.h_vad.begin());
    out.hops = std::array<float, 2>{p0, p1};
    out.latest = p1;
    return {};
}

base::Status warm_up_vad(VadSidecar& sidecar) {
    auto outputs = run_sidecar(sidecar);
    // Comes before the result is checked, so that the buffers are zero after a failed warm-up too.
    sidecar.zero_state();
    if (!outputs) return base::fail(base::Error("VAD model warmup failed", outputs.error()));
    return {};
}

}  // namespace ostrelle::audio::noise
