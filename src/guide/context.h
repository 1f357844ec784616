// What the guide needs of the machine: the audio layer, the clock every wait goes through and the
// thread starter. Held by value by the guide's threads; the referenced facilities outlive them.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "platform/audio_devices.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace ostrelle::guide {

inline constexpr std::string_view kLogTarget = "ostrelle::guide";

struct GuideContext {
    platform::AudioDevices& audio;
    base::Clock& clock;
    platform::Threads& threads;

    static GuideContext from(platform::Platform& platform) {
        return GuideContext{platform.audio_devices, platform.clock, platform.threads};
    }
};

}  // namespace ostrelle::guide
