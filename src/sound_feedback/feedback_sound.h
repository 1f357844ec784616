// The short confirmation sound of a hotkey mute change.
#pragma once

#include <string_view>

#include "platform/sound.h"

namespace ostrelle::sound_feedback {

inline constexpr std::string_view kLogTarget = "ostrelle::sound_feedback";

// Starts the muted clip when `muted` is true, the unmuted clip otherwise, and returns at once. A
// refusal is logged and goes no further.
void play_mute_feedback_sound(platform::Sound& sound, bool muted);

}  // namespace ostrelle::sound_feedback
