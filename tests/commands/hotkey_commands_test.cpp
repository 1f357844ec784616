/*
 * Drives the hotkey commands against a fake runtime, a simulated file system and a recording mute
 * callback. Setting hotkeys runs in a fixed order that the tests pin down: the binding is checked,
 * the runtime applies the settings, the file is saved, and the mute state is adjusted last. A
 * failed save hands the old settings back to the runtime, whereas a failed mute leaves the saved
 * settings in place. The remaining tests cover conflict checks, key capture and the defaults.
 */
#include "commands/hotkey_commands.h"

#include <gtest/gtest.h>

#include "family_fixture.h"
#include "platform/sim/sim_files.h"

namespace ostrelle::commands {
namespace {

using hotkey::HotkeyBinding;
using hotkey::HotkeyMode;
using hotkey::HotkeySettings;
using mute_control::MuteAction;
using mute_control::MuteSource;
using testing::FamilyTest;

// The default sets the first two of the four modifier flags, which makes key("F9") a binding the
// policy accepts. Tests that want a refusal pass {} with F12, or set just the last flag.
HotkeyBinding key(std::string code, hotkey::HotkeyModifiers modifiers = {true, true, false, false}) {
    return HotkeyBinding{hotkey::KeyboardTrigger{std::move(code)}, modifiers};
}

// Fields not set here keep their defaults, so two calls with the same arguments compare equal and
// can serve as the expected value.
HotkeySettings enabled(HotkeyMode mode, HotkeyBinding binding = key("F9")) {
    HotkeySettings settings;
    settings.enabled = true;
    settings.mode = mode;
    settings.binding = std::move(binding);
    return settings;
}

class HotkeyTest : public FamilyTest {
protected:
    struct MuteCall {
        MuteAction action;
        MuteSource source;
        bool persist;
    };
    // The returned callback captures this, so it must not outlive the fixture. It records the call
    // before looking at mute_error, which means a failing call is counted too. On success it
    // returns true for Mute and false for Unmute, and it leaves state->mute alone.
    ApplyMute recorder() {
        return [this](MuteAction action, MuteSource source, bool persist) -> mute_control::MuteResult {
            mutes.push_back({action, source, persist});
            if (mute_error) return tl::unexpected(*mute_error);
            return action == MuteAction::Mute;
        };
    }
    CommandResult<void> set(HotkeySettings settings) {
        return set_hotkey(*state, platform(), std::move(settings), recorder());
    }

    std::vector<MuteCall> mutes;
    std::optional<std::string> mute_error;
};

TEST_F(HotkeyTest, AFailedSaveLeavesTheFileAsItWasAndPutsTheOldSettingsBack) {
    auto initial = settings();
    initial.hotkey = enabled(HotkeyMode::ToggleMute, key("KeyM"));
    save(initial);
    const std::string bytes = config_bytes();

    // The file is replaced as the last part of a save, so a failure at this point must leave the
    // old bytes untouched.
    machine->faults().fail_next(platform::sim::SimFiles::kReplace, 5);
    auto failed = set(enabled(HotkeyMode::PushToTalk));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to save config: ")) << failed.error();
    EXPECT_EQ(config_bytes(), bytes);
    // Two applies prove the order: the new settings go to the runtime, the save fails, and the old
    // ones follow. The mute list stays empty because the mute step comes after a successful save.
    ASSERT_EQ(hotkeys->applied.size(), 2u);
    EXPECT_EQ(hotkeys->applied[0], enabled(HotkeyMode::PushToTalk)) << "the runtime hears of the change first";
    EXPECT_EQ(hotkeys->applied[1], initial.hotkey) << "then gets the old settings back";
    EXPECT_TRUE(mutes.empty());
}

// Another change of the file (here a mute saved while the runtime takes the new settings) is kept:
// the hotkey settings are written by one read-modify-write of their own keys.
TEST_F(HotkeyTest, AMuteSavedMeanwhileIsKept) {
    (void)settings();
    // This runs inside the runtime's apply, thus between the start of set_hotkey and its save. A
    // command that wrote back a whole config read before the apply would reset muted to false.
    hotkeys->on_apply = [this] {
        auto other = settings();
        other.muted = true;
        save(other);
    };
    ASSERT_TRUE(set(enabled(HotkeyMode::ToggleMute)));
    EXPECT_TRUE(settings().muted);
    EXPECT_EQ(settings().hotkey, enabled(HotkeyMode::ToggleMute));
}

TEST_F(HotkeyTest, RefusalsChangeNothing) {
    (void)settings();
    const std::string bytes = config_bytes();

    // F12 without modifiers is refused by the policy before the runtime is asked, so applied stays
    // empty.
    auto reserved = set(enabled(HotkeyMode::ToggleMute, key("F12", {})));
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), "F12 is reserved by Windows debuggers and cannot be used.");

    // Here the binding is fine but the runtime is stopped. The command must give up before the
    // save, or the file would hold settings that nothing has applied.
    hotkeys->stopped = true;
    auto stopped = set(enabled(HotkeyMode::ToggleMute));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "hotkey runtime is unavailable");

    EXPECT_EQ(config_bytes(), bytes);
    EXPECT_TRUE(hotkeys->applied.empty());
}

TEST_F(HotkeyTest, AReservedKeyMaySitInDisabledSettings) {
    // The reserved key rule is applied to enabled settings only. The same binding that is refused
    // in RefusalsChangeNothing is stored and read back here because it is switched off.
    HotkeySettings disabled = enabled(HotkeyMode::ToggleMute, key("F12", {}));
    disabled.enabled = false;
    ASSERT_TRUE(set(disabled));
    EXPECT_EQ(settings().hotkey, disabled);
    EXPECT_EQ(*get_config(*state, platform()), disabled);
}

TEST_F(HotkeyTest, ModesBringTheMuteStateInLine) {
    // The file says muted, the opposite of what push-to-mute asks for below, so the later restore
    // can be told apart from a leftover state.
    auto saved = settings();
    saved.muted = true;
    save(saved);

    HotkeySettings talk = enabled(HotkeyMode::PushToTalk);
    talk.sound_feedback = true;
    ASSERT_TRUE(set(talk));
    ASSERT_EQ(mutes.size(), 1u);
    // Push-to-talk starts muted, since the key opens the microphone. persist is false so that this
    // temporary state does not overwrite the mute saved in the file, which is needed again when
    // the hotkey is disabled.
    EXPECT_EQ(mutes[0].action, MuteAction::Mute);
    EXPECT_EQ(mutes[0].source, MuteSource::ModeChange);
    EXPECT_FALSE(mutes[0].persist);
    EXPECT_TRUE(state->mute.hotkey_sound_feedback.load());

    ASSERT_TRUE(set(enabled(HotkeyMode::PushToMute)));
    // Push-to-mute starts from the other side: open until the key is held.
    EXPECT_EQ(mutes.back().action, MuteAction::Unmute);

    // Disabled with the push mode kept: the mute state saved in the file comes back.
    HotkeySettings off = enabled(HotkeyMode::PushToMute);
    off.enabled = false;
    ASSERT_TRUE(set(off));
    ASSERT_EQ(mutes.size(), 3u);
    EXPECT_EQ(mutes.back().action, MuteAction::Mute);

    // Disabled again: the old settings were not enabled, so nothing to restore.
    ASSERT_TRUE(set(off));
    EXPECT_EQ(mutes.size(), 3u);
}

TEST_F(HotkeyTest, SwitchingToToggleSavesTheCurrentMuteState) {
    ASSERT_TRUE(set(enabled(HotkeyMode::PushToTalk)));
    // Set by hand because the recorder does not change the live state. The file still holds false
    // at this point, so the true read back below can only come from this value.
    state->mute.muted.store(true);
    ASSERT_TRUE(set(enabled(HotkeyMode::ToggleMute)));
    EXPECT_TRUE(settings().muted);
    // The single call belongs to the push-to-talk step.
    EXPECT_EQ(mutes.size(), 1u) << "toggle mode changes no mute state";
}

TEST_F(HotkeyTest, AMuteFailureAfterSavingIsReportedAndTheSettingsStay) {
    // The mute is the last step, after the save. Its error is returned, but there is no rollback
    // as there is for a failed save: the caller sees a failure while the new settings are in the
    // file.
    mute_error = "system endpoint runtime did not respond";
    auto result = set(enabled(HotkeyMode::PushToTalk));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "system endpoint runtime did not respond");
    EXPECT_EQ(settings().hotkey, enabled(HotkeyMode::PushToTalk));
}

TEST_F(HotkeyTest, BindingsAreCheckedAgainstThePolicy) {
    // The result is an optional message: nullopt means the binding is accepted.
    EXPECT_EQ(validate_hotkey_binding(*state, key("F9")), std::nullopt);
    EXPECT_EQ(validate_hotkey_binding(*state, key("KeyM", {false, false, false, true})),
              "That modifier key can't be used in shortcuts on this platform.");

    // A refused binding is not a failed command. The result holds a value, and its kind tells the
    // page why the key cannot be used.
    auto reserved = check_hotkey_conflict(*state, key("F12", {}));
    ASSERT_TRUE(reserved);
    EXPECT_EQ(
        hotkey::to_json(*reserved),
        (base::Json{{"kind", "reserved"}, {"message", "F12 is reserved by Windows debuggers and cannot be used."}}));
    auto meta = check_hotkey_conflict(*state, key("KeyM", {false, false, false, true}));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->kind, hotkey::HotkeyConflictKind::Invalid);
    // The policy is consulted before the runtime, so the count rises to 1 only with F9, which
    // passes it.
    EXPECT_EQ(hotkeys->probes, 0) << "refused bindings are not probed";
    ASSERT_TRUE(check_hotkey_conflict(*state, key("F9")));
    EXPECT_EQ(hotkeys->probes, 1);
}

TEST_F(HotkeyTest, CaptureFollowsTheRuntime) {
    ASSERT_TRUE(begin_hotkey_capture(*state));
    EXPECT_TRUE(hotkeys->capturing);
    ASSERT_TRUE(cancel_hotkey_capture(*state));
    EXPECT_FALSE(hotkeys->capturing);
    hotkeys->stopped = true;
    // A stopped runtime gives the same error for beginning and cancelling.
    EXPECT_EQ(begin_hotkey_capture(*state).error(), "hotkey runtime is unavailable");
    EXPECT_EQ(cancel_hotkey_capture(*state).error(), "hotkey runtime is unavailable");
}

TEST_F(HotkeyTest, AFileWithoutHotkeysGivesTheDefaults) {
    EXPECT_EQ(*get_config(*state, platform()), HotkeySettings{});
}

}  // namespace
}  // namespace ostrelle::commands
