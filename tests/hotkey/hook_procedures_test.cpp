// The hook procedures over an explicit thread state, fed the events the desktop would deliver.
#include "hotkey/hook/hook_procedures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hotkey/sim_desktop.h"

namespace ostrelle::hotkey {
namespace {

using namespace testing;
using platform::HookVerdict;
using platform::KeyboardHookEvent;
using platform::MouseHookEvent;
namespace message = platform::input_message;

// Splits a scan code into the two places where a hook event carries it: the low byte goes in the
// scan field and the kExtendedScanCode bit becomes key_flag::extended. Keys that differ only in
// that bit, such as Home and Numpad7, therefore still reach the hook as different keys although
// both are sent with vk::home.
KeyboardHookEvent key_event(std::uint16_t scan, std::uint32_t vk, bool up) {
    const bool extended = (scan & kExtendedScanCode) != 0;
    return KeyboardHookEvent{up ? message::key_up : message::key_down, vk, static_cast<std::uint32_t>(scan & 0xFF),
                             (extended ? platform::key_flag::extended : 0u) | (up ? platform::key_flag::up : 0u), 0};
}

// Suppression is off unless asked for, so a test that only watches marks or reports does not also
// get keys swallowed.
HotkeySettings settings(HotkeyBinding b, bool suppress = false) {
    HotkeySettings s;
    s.enabled = true;
    s.binding = std::move(b);
    s.suppress_input = suppress;
    return s;
}

// The order of the members matters: state is initialized from channel and keeps a raw pointer into
// machine, so both are declared before it and destroyed after it.
class HookTest : public ::testing::Test {
protected:
    std::unique_ptr<platform::sim::SimMachine> machine = make_machine();
    std::pair<base::Sender<HotkeyRuntimeCommand>, base::Receiver<HotkeyRuntimeCommand>> channel =
        base::unbounded<HotkeyRuntimeCommand>();
    HookThreadState state{channel.first, HotkeySharedState{}, &machine->platform().input, 0, std::nullopt, std::nullopt, std::nullopt};

    // Drops the rest of the word, which also carries the binding, so tests can compare the marks
    // with plain values.
    std::uint64_t marks() const { return state.shared.binding_word->load() & word::kMarks; }
    // Counts by draining the channel: each call returns only the commands sent since the previous
    // call, and a second call in a row gives 0.
    std::size_t sent() {
        std::size_t n = 0;
        while (channel.second.try_recv()) ++n;
        return n;
    }
};

TEST_F(HookTest, MarksTheBoundKeyAndItsKeypadTwin) {
    publish_hotkey_binding(state.shared, settings(binding("Home")));
    keyboard_hook_step(state, key_event(key("Home"), platform::vk::home, false));
    EXPECT_EQ(marks(), word::kKeyDown);
    // Both keys arrive with the same virtual key, so only the scan code and the extended flag can
    // tell the twin from the bound key. Each has its own bit, so releasing one leaves the other
    // marked.
    keyboard_hook_step(state, key_event(key("Numpad7"), platform::vk::home, false));
    EXPECT_EQ(marks(), word::kKeyDown | word::kTwinDown);
    keyboard_hook_step(state, key_event(key("Home"), platform::vk::home, true));
    EXPECT_EQ(marks(), word::kTwinDown);
    keyboard_hook_step(state, key_event(key("Numpad7"), platform::vk::home, true));
    EXPECT_EQ(marks(), 0u);
    keyboard_hook_step(state, key_event(key("Numpad8"), 0x26, false));
    EXPECT_EQ(marks(), 0u) << "another key of the keypad";

    // Enter's twin is NumpadEnter; F9 has none.
    publish_hotkey_binding(state.shared, settings(binding("Enter")));
    keyboard_hook_step(state, key_event(key("NumpadEnter"), 0x0D, false));
    EXPECT_EQ(marks(), word::kTwinDown);
    // The mark of NumpadEnter is still set here, as no release was sent; the zero below can only
    // come from the publish.
    publish_hotkey_binding(state.shared, settings(binding("F9")));
    EXPECT_EQ(marks(), 0u) << "a publish clears the marks";
    EXPECT_EQ(sent(), 0u) << "a keyboard binding is the poller's to report";
}

TEST_F(HookTest, OtherMessagesPassUntouched) {
    publish_hotkey_binding(state.shared, settings(binding("F9"), true));
    // With capture on, a recognized input would be reported, which gives the zero count at the end
    // its meaning.
    state.shared.capture_active->store(true);
    KeyboardHookEvent odd = key_event(key("F9"), platform::vk::f9, false);
    // Scan code and virtual key remain those of the bound F9; a match on the key alone must not be
    // enough to mark or swallow it.
    odd.message = 0x102;
    EXPECT_EQ(keyboard_hook_step(state, odd), HookVerdict::Pass);
    EXPECT_EQ(marks(), 0u);
    const MouseHookEvent left{message::left_button_down, 0, 0, 0, 0, 0};
    // The high word of the mouse data holds the X button number. Windows defines 1 and 2, so 3
    // names no button that could be bound or captured.
    const MouseHookEvent x3{message::x_button_down, 0, 0, 3u << 16, 0, 0};
    EXPECT_EQ(mouse_hook_step(state, left), HookVerdict::Pass);
    EXPECT_EQ(mouse_hook_step(state, x3), HookVerdict::Pass);
    EXPECT_EQ(sent(), 0u);
}

TEST_F(HookTest, KeysWithoutANameAreNotReportedButModifiersAreTracked) {
    state.shared.capture_active->store(true);
    keyboard_hook_step(state, key_event(0x54, 0x2C, false));
    EXPECT_EQ(sent(), 0u);
    keyboard_hook_step(state, key_event(key("ControlRight"), platform::vk::right_control, false));
    // The virtual key is the one for Shift without a side, yet the left Shift bit is expected.
    keyboard_hook_step(state, key_event(key("ShiftLeft"), platform::vk::shift, false));
    // Right Ctrl contributes 0x020 and left Shift 0x001, together 0x021. Releasing Shift takes
    // away only its own bit and leaves 0x020.
    EXPECT_EQ(state.modifier_mask, 0x020 | 0x001);
    keyboard_hook_step(state, key_event(key("ShiftLeft"), platform::vk::shift, true));
    EXPECT_EQ(state.modifier_mask, 0x020);
    // Two presses and one release make three reports: during capture a modifier is reported on its
    // way up as well.
    EXPECT_EQ(sent(), 3u);
}

TEST_F(HookTest, WithoutASenderEventsAreDroppedAndTheDecisionStands) {
    state.sender.reset();
    publish_hotkey_binding(state.shared, settings(HotkeyBinding{MouseTrigger{MouseButton::Middle}, {}}, true));
    const MouseHookEvent down{message::middle_button_down, 0, 0, 0, 0, 0};
    const MouseHookEvent up{message::middle_button_up, 0, 0, 0, 0, 0};
    EXPECT_EQ(mouse_hook_step(state, down), HookVerdict::Swallow);
    EXPECT_EQ(mouse_hook_step(state, up), HookVerdict::Swallow);
    // The release ends the swallowed press even though nothing could be sent; no record of it may
    // stay behind for later events.
    EXPECT_FALSE(state.swallowed_input.has_value());
}

// The procedures the system calls find their state in the thread's storage; there is none here.
TEST_F(HookTest, TheInstalledProceduresPassWhenTheThreadHasNoState) {
    // This goes into the fixture's state, which the installed procedures cannot reach, so the F9
    // press that keyboard_hook_step would swallow has to pass.
    publish_hotkey_binding(state.shared, settings(binding("F9"), true));
    EXPECT_EQ(keyboard_hook_proc(key_event(key("F9"), platform::vk::f9, false)), HookVerdict::Pass);
    EXPECT_EQ(mouse_hook_proc(MouseHookEvent{message::middle_button_down, 0, 0, 0, 0, 0}), HookVerdict::Pass);
}

// A press of the suppressed key that was passed (its modifiers did not match) stays passed: its
// repeats and its release reach the applications even when the modifiers match by then, or the
// system would keep the key down. The next fresh press is swallowed again.
TEST_F(HookTest, APassedPressOfTheSuppressedKeyIsNeverSwallowedLater) {
    // One key event and the verdict expected for it. A second press of the same key with no
    // release in between stands for auto-repeat.
    struct Step {
        const char* code;
        std::uint32_t vk;
        bool up;
        HookVerdict verdict;
    };
    struct Case {
        const char* name;
        HotkeyModifiers modifiers;
        std::vector<Step> steps;
    };
    constexpr auto kF9 = platform::vk::f9;
    constexpr auto kCtrlVk = platform::vk::left_control;
    // In the first case Ctrl is held at step 1, so F9 does not match and passes. By step 3 Ctrl is
    // up and F9 would match, but it is a repeat of the passed press and passes too, as does the
    // release at step 4. Step 5 is a fresh press and is swallowed. The second case gets there the
    // other way round, with Ctrl arriving after F9; Ctrl itself passes throughout.
    const Case cases[] = {
        {"F9, pressed with Ctrl that is let go before the repeat",
         kNoModifiers,
         {{"ControlLeft", kCtrlVk, false, HookVerdict::Pass},
          {"F9", kF9, false, HookVerdict::Pass},
          {"ControlLeft", kCtrlVk, true, HookVerdict::Pass},
          {"F9", kF9, false, HookVerdict::Pass},
          {"F9", kF9, true, HookVerdict::Pass},
          {"F9", kF9, false, HookVerdict::Swallow},
          {"F9", kF9, true, HookVerdict::Swallow}}},
        {"Ctrl+F9, pressed before Ctrl",
         kCtrl,
         {{"F9", kF9, false, HookVerdict::Pass},
          {"ControlLeft", kCtrlVk, false, HookVerdict::Pass},
          {"F9", kF9, false, HookVerdict::Pass},
          {"F9", kF9, true, HookVerdict::Pass},
          {"F9", kF9, false, HookVerdict::Swallow},
          {"F9", kF9, false, HookVerdict::Swallow},
          {"F9", kF9, true, HookVerdict::Swallow},
          {"ControlLeft", kCtrlVk, true, HookVerdict::Pass}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one state. Publishing receives only state.shared, so the modifiers and
        // the remembered presses of the thread must be cleared by hand.
        state.modifier_mask = 0;
        state.swallowed_input.reset();
        state.passed_input.reset();
        publish_hotkey_binding(state.shared, settings(binding("F9", c.modifiers), true));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            EXPECT_EQ(keyboard_hook_step(state, key_event(key(step.code), step.vk, step.up)), step.verdict)
                << "step " << i << ": " << step.code << (step.up ? " up" : " down");
        }
    }
}

// Another writer of the binding word (the poller clearing a stale twin mark, a publish) can make
// the hook's compare-and-swap fail. The release of a swallowed key must still clear its mark, or
// the poller would hold the shortcut down for good.
TEST_F(HookTest, TheReleaseOfASwallowedKeyAlwaysClearsItsMark) {
    // Enter is used because it has a twin: the other thread can flip the twin's bit without
    // touching the bit under test.
    publish_hotkey_binding(state.shared, settings(binding("Enter"), true));
    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false};
    // Each fetch_xor changes the word, so a compare-and-swap whose expected value was read before
    // it fails. The loop below waits for writing, so that the first rounds already meet this
    // contention.
    std::thread other_writer([&] {
        auto& w = *state.shared.binding_word;
        writing = true;
        while (!stop.load(std::memory_order_relaxed)) w.fetch_xor(word::kTwinDown);
    });
    while (!writing.load()) std::this_thread::yield();
    // Counted and checked once at the end, so a failure gives one message with the number of lost
    // releases.
    int held_after_release = 0;
    for (int i = 0; i < 100000; ++i) {
        EXPECT_EQ(keyboard_hook_step(state, key_event(key("Enter"), 0x0D, false)), HookVerdict::Swallow);
        EXPECT_EQ(keyboard_hook_step(state, key_event(key("Enter"), 0x0D, true)), HookVerdict::Swallow);
        // Tests the key's own bit and not marks(), because the twin's bit keeps changing under the
        // other thread.
        if ((state.shared.binding_word->load() & word::kKeyDown) != 0) ++held_after_release;
    }
    stop = true;
    // The thread uses locals of this test and the shared word by reference, so it has to end
    // before they go out of scope.
    other_writer.join();
    EXPECT_EQ(held_after_release, 0);
}

}  // namespace
}  // namespace ostrelle::hotkey
