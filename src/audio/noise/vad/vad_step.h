// The voice-activity sidecar: a small recurrent model that turns the noise model's embedding into
// one speech probability per hop.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "audio/noise/model/inference_session.h"
#include "base/error.h"

namespace ostrelle::audio::noise {

inline constexpr std::size_t kVadStateSize = 176;
inline constexpr std::size_t kEmbeddingSize = 1024;  // two hops of 512

struct VadSidecar {
    std::unique_ptr<InferenceSession> session;
    std::array<float, kVadStateSize> h_vad{};
    std::array<float, kEmbeddingSize> emb{};

    void zero_state() {
        h_vad.fill(0.0f);
        emb.fill(0.0f);
    }
};

// The probabilities of the newest step: both hops, and the second as the latest.
struct VadProbabilities {
    std::optional<std::array<float, 2>> hops;
    std::optional<float> latest;

    void clear() {
        hops.reset();
        latest.reset();
    }
};

// One sidecar run on the embedding `emb` (the noise model's output, as extracted). On success the
// state and the probabilities are updated; on failure neither is.
base::Status run_vad_step(base::Result<std::span<const float>> emb, VadSidecar& sidecar, VadProbabilities& out);

// Runs the sidecar once on its zeroed buffers, checks both outputs and zeroes the buffers again.
base::Status warm_up_vad(VadSidecar& sidecar);

}  // namespace ostrelle::audio::noise
