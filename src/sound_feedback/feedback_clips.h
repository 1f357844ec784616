// The two feedback clips, complete WAV file images held in the program's read-only data.
#pragma once

#include <cstdint>
#include <span>

#include "sound_feedback/clip_synthesis.h"

namespace ostrelle::sound_feedback {

// Played after a change to muted: 100 Hz, then 200 Hz.
std::span<const std::uint8_t, kClipBytes> muted_clip();
// Played after a change to unmuted: 200 Hz, then 400 Hz.
std::span<const std::uint8_t, kClipBytes> unmuted_clip();

}  // namespace ostrelle::sound_feedback
