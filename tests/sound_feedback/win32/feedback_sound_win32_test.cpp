// PlaySoundA on the real system (Wine's winmm in CI) with the program's clips.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/win32/system_platform.h"
#include "sound_feedback/feedback_sound.h"

namespace ostrelle::sound_feedback {
namespace {

TEST(Win32FeedbackSound, TheSystemPlaysBothClips) {
    logging::LogCapture logs;
    play_mute_feedback_sound(platform::win32::system_platform().sound, true);
    play_mute_feedback_sound(platform::win32::system_platform().sound, false);
    EXPECT_EQ(logs.count(logging::Level::Warn, kLogTarget, "Failed to play microphone hotkey feedback sound"), 0u);
}

}  // namespace
}  // namespace ostrelle::sound_feedback
