// Loading a noise model: manifest → entry → contract → plain bytes → runtime. Nothing is kept
// between calls; the plain bytes are wiped on every path once the sessions exist or the load failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/noise/model/noise_model.h"
#include "audio/noise/runtime/create_runtime.h"
#include "audio/noise/store/model_bytes.h"

namespace ostrelle::audio::noise {

// Where the manifest and the model files come from.
struct ModelCatalog {
    std::string_view manifest;
    std::function<base::Result<ModelBytes>(std::string_view file_name)> open;
};

// The catalog built into the program.
ModelCatalog embedded_catalog();

base::Result<std::unique_ptr<NoiseModelRuntime>> load_noise_model(const std::optional<std::string>& requested,
                                                                 const ModelCatalog& catalog, SessionFactory& engine);

// The embedded catalog through ONNX Runtime on this process's platform.
base::Result<std::unique_ptr<NoiseModelRuntime>> load_noise_model(const std::optional<std::string>& requested);
// The same on a given machine's platform (the simulated machine a harness builds, say).
base::Result<std::unique_ptr<NoiseModelRuntime>> load_noise_model(const std::optional<std::string>& requested,
                                                                 platform::Platform& platform);

}  // namespace ostrelle::audio::noise
