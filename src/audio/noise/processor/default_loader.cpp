// The program's processor loads from the embedded store through ONNX Runtime.
#include "audio/noise/processor/noise_cancellation.h"
#include "audio/noise/store/load_model.h"

namespace ostrelle::audio::noise {

ModelLoader embedded_model_loader() {
    return [](const std::optional<std::string>& name) { return load_noise_model(name); };
}

ModelLoader embedded_model_loader(platform::Platform& platform) {
    return [&platform](const std::optional<std::string>& name) { return load_noise_model(name, platform); };
}

NoiseCancellation::NoiseCancellation(std::string model_source)
    : NoiseCancellation(std::move(model_source), embedded_model_loader()) {}

}  // namespace ostrelle::audio::noise
