// The seam between the model step and an inference engine: named float tensors in, named float
// tensors out. The real session runs ONNX Runtime (runtime/); tests script a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrelle::audio::noise {

// A float tensor over the caller's memory, which must stay put until the run returns.
struct TensorInput {
    const char* name;
    std::span<const std::int64_t> shape;
    std::span<const float> data;
};

class InferenceSession {
public:
    virtual ~InferenceSession() = default;

    // As the model declares them.
    virtual const std::vector<std::string>& input_names() const = 0;
    virtual const std::vector<std::string>& output_names() const = 0;

    // Runs the model and keeps the outputs named, in that order, until the next run. The error is
    // the engine's own (tensor creation or the run).
    virtual base::Status run(std::span<const TensorInput> inputs, std::span<const char* const> outputs) = 0;

    // Output `index` of the last successful run as floats; an error when it is not a float tensor.
    virtual base::Result<std::span<const float>> float_output(std::size_t index) = 0;
};

}  // namespace ostrelle::audio::noise
