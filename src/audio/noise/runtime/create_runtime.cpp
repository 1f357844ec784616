/*
 * Builds a ready runtime from model bytes: the engine is prepared, the sessions are created, their
 * tensor names are checked, and the whole chain is run on silence and reset. The first step that
 * fails ends the load with its error, and the unique_ptr owners release whatever was built by
 * then. OrtSessionFactory is the ONNX Runtime engine behind this, and its prepare() has to succeed
 * before create_session can.
 */
#include "audio/noise/runtime/create_runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/noise/log_target.h"
#include "logging/log.h"

namespace ostrelle::audio::noise {

namespace {

// The model runs once per two hops, so 20 calls make 10 model runs and end on a complete pair.
constexpr int kWarmupCalls = 20;

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A failure marked `option` is returned as it is; any other becomes the cause beneath `what`,
// which names the model file.
base::Error session_error(SessionFailure failure, std::string what) {
    if (failure.option) return failure.error;
    return base::Error(std::move(what), std::move(failure.error));
}

// Names are checked before the warm-up, so an unsuitable model is reported by the tensor it lacks
// rather than by a failed run.
base::Result<std::unique_ptr<VadSidecar>> build_sidecar(SessionFactory& engine, const VadModelInput& vad) {
    auto session = engine.create_session(vad.bytes);
    if (!session) return base::fail(session_error(std::move(session.error()), "Failed to load VAD model: " + vad.path));
    for (const char* name : {"emb", "h_vad"}) {
        if (!has((*session)->input_names(), name)) {
            return base::fail(fmt::format("VAD model is missing required input '{}'", name));
        }
    }
    for (const char* name : {"vad_logit", "new_h_vad"}) {
        if (!has((*session)->output_names(), name)) {
            return base::fail(fmt::format("VAD model is missing required output '{}'", name));
        }
    }
    auto sidecar = std::make_unique<VadSidecar>();
    sidecar->session = std::move(*session);
    if (auto warm = warm_up_vad(*sidecar); !warm) return tl::unexpected(warm.error());
    return sidecar;
}

// Compares names only, not shapes or types, and reports the first one missing. The 'emb' output is
// demanded only when a sidecar is present, since the sidecar has an input of that name.
base::Status check_noise_model(InferenceSession& session, bool with_sidecar) {
    if (with_sidecar && !has(session.output_names(), kEmbOutput)) {
        return base::fail("model has a VAD sidecar but no 'emb' output");
    }
    for (const TensorSpec& spec : kModelInputSpecs) {
        if (!has(session.input_names(), spec.name)) {
            return base::fail(fmt::format("model is missing required input '{}'", spec.name));
        }
    }
    // Two results and six state outputs are required, eight in all, each state output pairing with
    // a state input.
    std::vector<const char*> outputs{kMaskOutput, kCoefOutput};
    outputs.insert(outputs.end(), kStateOutputNames.begin(), kStateOutputNames.end());
    for (const char* name : outputs) {
        if (!has(session.output_names(), name)) return base::fail(fmt::format("model is missing required output '{}'", name));
    }
    return {};
}

}  // namespace

base::Status OrtSessionFactory::prepare() {
    auto runtime = obtain_ort_runtime(host_);
    if (!runtime) return tl::unexpected(runtime.error());
    runtime_ = *runtime;
    return {};
}

tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> OrtSessionFactory::create_session(
    std::span<const std::uint8_t> bytes) {
    // Marked as not an option failure, so session_error still adds the model's path to it.
    if (runtime_ == nullptr) return tl::unexpected(SessionFailure{false, base::Error("ONNX Runtime is not prepared")});
    auto session = OrtInferenceSession::create(*runtime_, bytes);
    if (!session) return tl::unexpected(std::move(session.error()));
    return std::unique_ptr<InferenceSession>(std::move(*session));
}

base::Result<std::unique_ptr<NoiseModelRuntime>> create_noise_model_runtime(SessionFactory& engine,
                                                                           std::span<const std::uint8_t> model_bytes,
                                                                           const std::string& model_path,
                                                                           const std::optional<VadModelInput>& vad) {
    LOG_INFO(kNoiseLogTarget, "Loading noise cancellation model");
    if (auto prepared = engine.prepare(); !prepared) return tl::unexpected(prepared.error());

    auto session = engine.create_session(model_bytes);
    if (!session) return base::fail(session_error(std::move(session.error()), "Failed to load ONNX model: " + model_path));

    std::unique_ptr<VadSidecar> sidecar;
    // A sidecar that was supplied but cannot be built fails the whole load; there is no fallback
    // to the noise model alone.
    if (vad) {
        auto built = build_sidecar(engine, *vad);
        if (!built) return tl::unexpected(built.error());
        sidecar = std::move(*built);
    }
    // Has to come before the session is moved into the runtime below.
    if (auto checked = check_noise_model(**session, sidecar != nullptr); !checked) return tl::unexpected(checked.error());

    auto runtime = std::make_unique<NoiseModelRuntime>(std::move(*session), std::move(sidecar));
    LOG_DEBUG(kNoiseLogTarget, "Warming up noise cancellation model");
    const std::array<float, kHop> silence{};
    std::array<float, kHop> discard{};
    for (int i = 0; i < kWarmupCalls; ++i) {
        // Enhancement, metrics and bands are all switched on so that their code runs here first,
        // not on a live frame. A failing step rejects the model at load time.
        if (auto stepped = run_noise_model(*runtime, silence, discard, true, true, true, nullptr); !stepped) {
            return tl::unexpected(stepped.error());
        }
    }
    // Without this the first real frame would follow twenty hops of silence, with recurrent state
    // and buffers left over from them.
    runtime->reset_stream();
    LOG_DEBUG(kNoiseLogTarget, "Noise cancellation warmup complete");
    return runtime;
}

}  // namespace ostrelle::audio::noise
