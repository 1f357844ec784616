// A model loader that always fails: the DSP worker's processor stays in bypass, as it does when the
// program's models cannot load, and the audio passes unchanged and undelayed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/noise/processor/noise_cancellation.h"

namespace ostrelle::testing {

inline audio::noise::ModelLoader no_model() {
    return [](const std::optional<std::string>&) -> base::Result<std::unique_ptr<audio::noise::NoiseModelRuntime>> {
        return base::fail("no model in this test");
    };
}

}  // namespace ostrelle::audio::testing
