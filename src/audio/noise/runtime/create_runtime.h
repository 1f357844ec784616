// Turns model bytes into a ready NoiseModelRuntime: sessions, tensor-name checks, the sidecar's
// and the model's warm-up, and a reset so the first frame meets a fresh stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/noise/model/noise_model.h"
#include "audio/noise/runtime/ort_environment.h"
#include "audio/noise/runtime/ort_session.h"

namespace ostrelle::audio::noise {

// The inference engine as runtime creation sees it: ONNX Runtime in the program, fakes in tests.
class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    // Makes the engine usable (library and environment); its error is the creation's error.
    virtual base::Status prepare() = 0;
    virtual tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> create_session(
        std::span<const std::uint8_t> bytes) = 0;
};

// ONNX Runtime through the given host.
class OrtSessionFactory final : public SessionFactory {
public:
    explicit OrtSessionFactory(OrtHost host) : host_(std::move(host)) {}
    base::Status prepare() override;
    tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> create_session(std::span<const std::uint8_t> bytes) override;

private:
    OrtHost host_;
    const OrtRuntime* runtime_ = nullptr;
};

struct VadModelInput {
    std::span<const std::uint8_t> bytes;
    std::string path;
};

// `model_path` and the VAD path are used only in messages.
base::Result<std::unique_ptr<NoiseModelRuntime>> create_noise_model_runtime(SessionFactory& engine,
                                                                           std::span<const std::uint8_t> model_bytes,
                                                                           const std::string& model_path,
                                                                           const std::optional<VadModelInput>& vad);

}  // namespace ostrelle::audio::noise
