// The program's processor loads from the embedded store through ONNX Runtime.
#include "audio/noise/processor/noise_cancellation.h"
#include "audio/noise/store/load_model.h"

namespace ostrelle::audio::noise {

NoiseCancellation::NoiseCancellation(std::string model_source)
    : NoiseCancellation(std::move(model_source), [](const std::optional<std::string>& name) { return load_noise_model(name); }) {}

}  // namespace ostrelle::audio::noise
