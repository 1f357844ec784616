// Releasing an audio stream: always paused first, then dropped.
#pragma once

#include <memory>
#include <string_view>

#include "platform/audio_devices.h"

namespace ostrelle::audio {

inline constexpr std::string_view kStreamLogTarget = "ostrelle::audio::stream";

// Pauses (a failure is one WARN line) and releases; never fails.
void release_stream(std::unique_ptr<platform::AudioStream> stream);

}  // namespace ostrelle::audio
