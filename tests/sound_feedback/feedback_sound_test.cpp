// Playing a clip on the simulated machine: which image reaches the system, and a refusal.
#include <gtest/gtest.h>

#include <vector>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "sound_feedback/feedback_clips.h"
#include "sound_feedback/feedback_sound.h"

namespace ostrelle::sound_feedback {
namespace {

using platform::sim::SimMachine;
using platform::sim::SimSound;

// Plays the mute feedback on a simulated machine that records each image handed to its sound
// service, and captures the log beside it. The function under test returns nothing, so these two
// records are the only evidence of what it did. The clips are copied into vectors because spans
// have no equality operator.
std::vector<std::uint8_t> bytes(std::span<const std::uint8_t, kClipBytes> clip) {
    return {clip.begin(), clip.end()};
}

TEST(PlayMuteFeedbackSound, PlaysTheClipOfTheNewState) {
    base::ManualClock clock;
    auto machine = SimMachine::create(clock);
    ASSERT_TRUE(machine) << machine.error().chain();
    logging::LogCapture logs;

    // True stands for the muted state, so the muted clip must come first in the record.
    play_mute_feedback_sound((*machine)->platform().sound, true);
    play_mute_feedback_sound((*machine)->platform().sound, false);

    const auto played = (*machine)->sound().played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0], bytes(muted_clip()));
    EXPECT_EQ(played[1], bytes(unmuted_clip()));
    // Success is silent in the log.
    EXPECT_TRUE(logs.records().empty());
}

TEST(PlayMuteFeedbackSound, ARefusalIsLoggedAndGoesNoFurther) {
    base::ManualClock clock;
    auto machine = SimMachine::create(clock);
    ASSERT_TRUE(machine) << machine.error().chain();
    logging::LogCapture logs;
    (*machine)->faults().fail_next(SimSound::kPlay, 0);

    play_mute_feedback_sound((*machine)->platform().sound, true);

    EXPECT_TRUE((*machine)->sound().played().empty());
    EXPECT_EQ(logs.count(logging::Level::Warn, kLogTarget, "Failed to play microphone hotkey feedback sound"), 1u);
    // With the count above, this shows that the warning is the only record, so one refusal is not
    // reported twice.
    EXPECT_EQ(logs.records().size(), 1u);
}

}  // namespace
}  // namespace ostrelle::sound_feedback
