// An inference session of ONNX Runtime behind the model step's seam.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/noise/model/inference_session.h"
#include "audio/noise/runtime/ort_environment.h"

namespace ostrelle::audio::noise {

// Why a session could not be made: setting an option (the runtime's message is the error) or
// creating the session from the bytes.
struct SessionFailure {
    bool option = false;
    base::Error error;
};

class OrtInferenceSession final : public InferenceSession {
public:
    // From model bytes in memory, with all graph optimisations, one intra-op and one inter-op
    // thread, the CPU provider without its memory arena and fatal-only session logging.
    static tl::expected<std::unique_ptr<OrtInferenceSession>, SessionFailure> create(const OrtRuntime& runtime,
                                                                                    std::span<const std::uint8_t> bytes);
    ~OrtInferenceSession() override;
    OrtInferenceSession(const OrtInferenceSession&) = delete;
    OrtInferenceSession& operator=(const OrtInferenceSession&) = delete;

    const std::vector<std::string>& input_names() const override { return inputs_; }
    const std::vector<std::string>& output_names() const override { return outputs_; }

    // Input tensors are made once per input over the caller's buffer and reused while the buffer
    // and shape stay the same. Float outputs are written into buffers of the session's own, made
    // after the first run with the shapes it produced, so a steady stream of runs allocates only
    // inside the runtime's Run (for the graph's intermediate values).
    base::Status run(std::span<const TensorInput> inputs, std::span<const char* const> outputs) override;
    base::Result<std::span<const float>> float_output(std::size_t index) override;

private:
    static constexpr std::size_t kMaxTensors = 16;

    struct CachedInput {
        const float* data = nullptr;
        std::size_t size = 0;
        std::array<std::int64_t, 8> shape{};
        std::size_t rank = 0;
        ort::OrtValue* value = nullptr;
    };

    // An output the runtime writes into a buffer of ours.
    struct BoundOutput {
        std::string name;
        std::vector<float> data;
        ort::OrtValue* value = nullptr;
    };

    OrtInferenceSession(const OrtRuntime& runtime, ort::OrtSession* session);
    void release_outputs();
    void release_bindings();
    bool bindings_match(std::span<const char* const> outputs) const;
    // Makes our own buffers for the float outputs of the last run.
    void bind_outputs(std::span<const char* const> outputs);
    ort::OrtStatus* run_once(std::span<const char* const> input_names, std::span<const ort::OrtValue* const> values,
                             std::span<const char* const> outputs);

    ort::OrtApiTable api_;
    ort::OrtSession* session_;
    ort::OrtMemoryInfo* memory_ = nullptr;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::array<CachedInput, kMaxTensors> cached_{};
    std::array<ort::OrtValue*, kMaxTensors> results_{};
    std::size_t result_count_ = 0;
    std::vector<BoundOutput> bound_;  // empty, or one per output of the last run
};

}  // namespace ostrelle::audio::noise
