/*
 * Picks one of two in-memory WAV images by the mute state it is given and logs a warning when the
 * platform refuses to play it.
 */
#include "sound_feedback/feedback_sound.h"

#include "logging/log.h"
#include "sound_feedback/feedback_clips.h"

namespace ostrelle::sound_feedback {

void play_mute_feedback_sound(platform::Sound& sound, bool muted) {
    if (!sound.play_wav_image(muted ? muted_clip() : unmuted_clip())) {
        LOG_WARN(kLogTarget, "Failed to play microphone hotkey feedback sound");
    }
}

}  // namespace ostrelle::sound_feedback
