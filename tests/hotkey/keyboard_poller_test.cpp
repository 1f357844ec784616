// One poller cycle at a time on the simulated desktop, without hooks: the keys go straight to the
// key state, and the tests set the hook's marks in the binding word themselves.
#include "hotkey/hook/keyboard_poller.h"

#include <gtest/gtest.h>

#include "hotkey/hook/hook_procedures.h"
#include "hotkey/sim_desktop.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::hotkey {
namespace {

using namespace testing;
using platform::sim::SimInput;
using platform::sim::SimKeyboardLayout;

HotkeySettings watching(HotkeyBinding b, bool suppress = false) {
    HotkeySettings s;
    s.enabled = true;
    s.binding = std::move(b);
    s.suppress_input = suppress;
    return s;
}

class PollerTest : public ::testing::Test {
protected:
    std::unique_ptr<platform::sim::SimMachine> machine = make_machine();
    SimInput& input = machine->input();
    HotkeySharedState shared;
    std::pair<base::Sender<HotkeyRuntimeCommand>, base::Receiver<HotkeyRuntimeCommand>> channel =
        base::unbounded<HotkeyRuntimeCommand>();
    KeyboardPoller poller{channel.first, shared, machine->platform().input};

    // One cycle; what it reported: "+F9/cs", "-Home/", or "" for nothing.
    std::string cycle() {
        EXPECT_TRUE(poller.cycle());
        auto c = channel.second.try_recv();
        if (!c) return "";
        EXPECT_EQ(channel.second.try_recv().error(), base::RecvError::Empty) << "one report per cycle at most";
        const HotkeyInputEvent& e = std::get<HotkeyRuntimeCommand::Input>(c->value).event;
        std::string text = (e.released ? "-" : "+") + std::get<KeyboardTrigger>(e.trigger).code + "/";
        if (e.modifiers->ctrl) text += "c";
        if (e.modifiers->shift) text += "s";
        if (e.modifiers->alt) text += "a";
        EXPECT_FALSE(e.modifiers->meta);
        return text;
    }

    void mark(std::uint64_t marks) { shared.binding_word->fetch_or(marks); }
    std::uint64_t marks() const { return shared.binding_word->load() & word::kMarks; }
};

// A macro pad or a scripted send taps the key between two looks of the poller: by the look, the key
// state shows nothing. The hook's record of the press makes it a press and a release, with the
// binding's modifiers; a tap the binding's modifiers did not go with is none.
TEST_F(PollerTest, ATapBetweenTwoLooksCounts) {
    struct Case {
        const char* name;
        bool suppress;
        std::vector<std::pair<const char*, std::uint32_t>> held;  // modifier keys, by name and vk
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        {"Ctrl+F9", false, {{"ControlLeft", platform::vk::left_control}}, {"+F9/c", "-F9/c"}},
        {"Ctrl+F9 swallowed", true, {{"ControlRight", platform::vk::right_control}}, {"+F9/c", "-F9/c"}},
        {"F9 alone", false, {}, {}},
        {"Ctrl+Shift+F9", true, {{"ControlLeft", platform::vk::left_control}, {"ShiftLeft", platform::vk::left_shift}},
         {}},
    };
    HookThreadState hook{std::nullopt, shared, &machine->platform().input, 0, std::nullopt, std::nullopt, std::nullopt};
    const auto event = [](const char* code, std::uint32_t vk, bool up) {
        const std::uint16_t scan = key(code);
        const bool extended = (scan & kExtendedScanCode) != 0;
        return platform::KeyboardHookEvent{
            up ? platform::input_message::key_up : platform::input_message::key_down, vk,
            static_cast<std::uint32_t>(scan & 0xFF),
            (extended ? platform::key_flag::extended : 0u) | (up ? platform::key_flag::up : 0u), 0};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish_hotkey_binding(shared, watching(binding("F9", kCtrl), c.suppress));
        EXPECT_EQ(cycle(), "");
        for (const auto& [code, vk] : c.held) keyboard_hook_step(hook, event(code, vk, false));
        keyboard_hook_step(hook, event("F9", platform::vk::f9, false));
        keyboard_hook_step(hook, event("F9", platform::vk::f9, true));
        for (const auto& [code, vk] : c.held) keyboard_hook_step(hook, event(code, vk, true));

        EXPECT_TRUE(poller.cycle());
        std::vector<std::string> reports;
        while (auto command = channel.second.try_recv()) {
            const HotkeyInputEvent& e = std::get<HotkeyRuntimeCommand::Input>(command->value).event;
            reports.push_back((e.released ? "-" : "+") + std::get<KeyboardTrigger>(e.trigger).code + "/" +
                              (e.modifiers->ctrl ? "c" : "") + (e.modifiers->shift ? "s" : ""));
        }
        EXPECT_EQ(reports, c.reported);
        EXPECT_EQ(cycle(), "") << "once";
    }
}

TEST_F(PollerTest, ReportsEachChangeOfTheCombinationOnce) {
    publish_hotkey_binding(shared, watching(binding("F9", kCtrl)));
    EXPECT_EQ(cycle(), "");
    input.press_key(key("ControlRight"));
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "+F9/c");
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "");
    input.press_key(key("ShiftLeft"));
    EXPECT_EQ(cycle(), "-F9/cs") << "an extra modifier ends it";
    input.release_key(key("ShiftLeft"));
    EXPECT_EQ(cycle(), "+F9/c");
    input.release_key(key("F9"));
    EXPECT_EQ(cycle(), "-F9/c");
}

TEST_F(PollerTest, ANewPublishReportsAHeldCombinationAgain) {
    const HotkeySettings f9 = watching(binding("F9"));
    publish_hotkey_binding(shared, f9);
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "+F9/");
    publish_hotkey_binding(shared, f9);
    EXPECT_EQ(cycle(), "+F9/");
    EXPECT_EQ(cycle(), "");
}

TEST_F(PollerTest, PausesWhileCapturing) {
    publish_hotkey_binding(shared, watching(binding("F9")));
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "+F9/");
    shared.capture_active->store(true);
    const std::uint64_t lookups = input.foreground_lookups();
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(input.foreground_lookups(), lookups);
    shared.capture_active->store(false);
    EXPECT_EQ(cycle(), "+F9/") << "held again after capture: a new press";
}

TEST_F(PollerTest, ThePressOfTheKeypadTwinAloneDoesNotCount) {
    publish_hotkey_binding(shared, watching(binding("Home")));
    input.press_key(key("Numpad7"));  // Num Lock off: the same virtual key as Home
    mark(word::kTwinDown);
    EXPECT_EQ(cycle(), "");
    input.press_key(key("Home"));
    mark(word::kKeyDown);
    EXPECT_EQ(cycle(), "+Home/") << "the bound key itself went down too";
    input.release_key(key("Home"));
    shared.binding_word->fetch_and(~word::kKeyDown);
    EXPECT_EQ(cycle(), "-Home/");
    input.release_key(key("Numpad7"));
    shared.binding_word->fetch_and(~word::kTwinDown);
    EXPECT_EQ(cycle(), "");

    // A press the hook never marked (it was down before the hooks came) is taken as the key.
    input.press_key(key("Numpad7"));
    EXPECT_EQ(cycle(), "+Home/");
    mark(word::kTwinDown);  // a later auto-repeat, marked
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(marks(), 0u) << "the mark of a press the poller owns is cleared";
}

// A release the hook did not see leaves its mark: once the key state shows the key up after it was
// down, the mark is stale.
TEST_F(PollerTest, MarksOfAKeyThatWentUpAreStale) {
    publish_hotkey_binding(shared, watching(binding("F9")));
    mark(word::kKeyDown);
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "+F9/");
    input.release_key(key("F9"));
    EXPECT_EQ(cycle(), "-F9/");
    EXPECT_EQ(marks(), 0u);
}

// The hook runs before the system changes the key state, and the look it wakes comes in between:
// its mark is then a press on its way, not a stale one. Clearing it would lose the press (the
// poller would rest, or count the keypad twin as the key).
TEST_F(PollerTest, ALookBetweenTheHookAndTheKeyStateLosesNothing) {
    struct Case {
        const char* name;
        HotkeyBinding bound;
        std::vector<const char*> keys;  // pressed in order, each seen by the hook first
        std::vector<std::string> reported;  // one entry per key, after the key state has it
        std::string released;               // while they go up, the hook first each time
    };
    const Case cases[] = {
        {"the key first, then its modifier", binding("F9", kCtrl), {"F9", "ControlLeft"}, {"", "+F9/c"}, "-F9/"},
        {"the keypad twin alone", binding("Home"), {"Numpad7"}, {""}, ""},
        {"the key itself", binding("Home"), {"Home"}, {"+Home/"}, "-Home/"},
    };
    shared.keyboard_hook_live->store(true);
    HookThreadState hook{std::nullopt, shared, &machine->platform().input, 0, std::nullopt, std::nullopt, std::nullopt};
    const auto hook_sees = [&](const char* code, bool up) {
        const std::uint16_t scan = key(code);
        const bool extended = (scan & kExtendedScanCode) != 0;
        const std::uint32_t vk = input.scan_code_to_vk(static_cast<std::uint32_t>(scan & 0xFF) |
                                                       (extended ? platform::extended_scan_prefix : 0u));
        keyboard_hook_step(hook, platform::KeyboardHookEvent{
                                     up ? platform::input_message::key_up : platform::input_message::key_down, vk,
                                     static_cast<std::uint32_t>(scan & 0xFF),
                                     (extended ? platform::key_flag::extended : 0u) | (up ? platform::key_flag::up : 0u),
                                     0});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish_hotkey_binding(shared, watching(c.bound));
        EXPECT_EQ(cycle(), "");
        EXPECT_FALSE(poller.polling()) << "at rest";
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            hook_sees(c.keys[i], false);
            EXPECT_EQ(cycle(), "") << "the key state does not have it yet";
            EXPECT_TRUE(poller.polling()) << c.keys[i] << " can be down";
            input.press_key(key(c.keys[i]));
            EXPECT_EQ(cycle(), c.reported[i]) << c.keys[i];
            EXPECT_TRUE(poller.polling());
        }
        std::string released;
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) {
            hook_sees(*it, true);
            released += cycle();
            input.release_key(key(*it));
            released += cycle();
        }
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(marks(), 0u);
        EXPECT_FALSE(poller.polling()) << "at rest again";
    }
}

// A look that spans the press (it read the word before the hook's mark and the key state after)
// owns the press and clears the mark; the key's auto-repeat that follows is no fresh press, so the
// release is one release, not a release and a tap.
TEST_F(PollerTest, ARepeatOfAnOwnedPressIsNoTap) {
    shared.keyboard_hook_live->store(true);
    HookThreadState hook{std::nullopt, shared, &machine->platform().input, 0, std::nullopt, std::nullopt, std::nullopt};
    const auto hook_sees = [&](bool up) {
        keyboard_hook_step(hook, platform::KeyboardHookEvent{
                                     up ? platform::input_message::key_up : platform::input_message::key_down,
                                     platform::vk::f9, 0x43, up ? platform::key_flag::up : 0u, 0});
    };
    publish_hotkey_binding(shared, watching(binding("F9")));
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "+F9/") << "owned: no mark yet";
    hook_sees(false);
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(marks(), 0u) << "the mark of an owned press is cleared";
    hook_sees(false);  // auto-repeat
    hook_sees(true);
    input.release_key(key("F9"));
    EXPECT_EQ(cycle(), "-F9/");
    EXPECT_EQ(cycle(), "");
}

// The poller looks every poll interval only while a binding is armed, capture is off, and a key of
// the binding can be down; without a keyboard hook nothing would wake it, so it keeps looking.
TEST_F(PollerTest, PollsOnlyWhileAKeyOfTheBindingCanBeDown) {
    EXPECT_EQ(cycle(), "");
    EXPECT_FALSE(poller.polling()) << "no binding";
    publish_hotkey_binding(shared, watching(binding("F9")));
    EXPECT_EQ(cycle(), "");
    EXPECT_TRUE(poller.polling()) << "no keyboard hook to wake it";
    shared.keyboard_hook_live->store(true);
    EXPECT_EQ(cycle(), "");
    EXPECT_FALSE(poller.polling()) << "the hook will wake it";
    input.press_key(key("KeyA"));
    EXPECT_EQ(cycle(), "");
    EXPECT_FALSE(poller.polling()) << "another key";
    input.press_key(key("F9"));  // down before the hook came: only the key state has it
    EXPECT_EQ(cycle(), "+F9/");
    EXPECT_TRUE(poller.polling());
    shared.capture_active->store(true);
    EXPECT_EQ(cycle(), "");
    EXPECT_FALSE(poller.polling()) << "paused while capturing";
    shared.capture_active->store(false);
    EXPECT_EQ(cycle(), "+F9/");
    input.release_key(key("F9"));
    EXPECT_EQ(cycle(), "-F9/");
    EXPECT_FALSE(poller.polling());
}

// While suppression is armed for the bound key, the hook swallows it before the key state sees it;
// its mark is then what says the key is down.
TEST_F(PollerTest, WithSuppressionTheHooksMarkIsTheKeyDown) {
    publish_hotkey_binding(shared, watching(binding("F9", kShift), true));
    input.press_key(key("ShiftLeft"));
    mark(word::kKeyDown);
    EXPECT_EQ(cycle(), "+F9/s");
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(marks(), word::kKeyDown) << "not stale";
    shared.binding_word->fetch_and(~word::kKeyDown);
    EXPECT_EQ(cycle(), "-F9/s");

    // Suppression armed for another key: the mark of a release the hook missed is stale.
    shared.suppression_word->store(suppression_word_for(watching(binding("F10", kShift), true)));
    mark(word::kKeyDown);
    input.press_key(key("F9"));
    EXPECT_EQ(cycle(), "+F9/s");
    input.release_key(key("F9"));
    EXPECT_EQ(cycle(), "-F9/s");
    EXPECT_EQ(marks(), 0u);
}

TEST_F(PollerTest, ReadsTheKeyWithTheForegroundApplicationsLayout) {
    publish_hotkey_binding(shared, watching(binding("F9")));
    input.press_key(key("F9"));
    input.set_foreground_layout(SimKeyboardLayout::us().with(0x43, 0));
    EXPECT_EQ(cycle(), "") << "the layout has no virtual key for it";
    input.set_foreground_window(false);
    EXPECT_EQ(cycle(), "+F9/") << "without a foreground window: this thread's layout";
    machine->faults().fail_next(SimInput::kMapScanCode, platform::sim::errors::kInvalidParameter);
    EXPECT_EQ(cycle(), "-F9/");
    EXPECT_EQ(cycle(), "+F9/");
}

TEST_F(PollerTest, WatchesNothingWithoutAKeyboardBinding) {
    for (const HotkeySettings& s : {HotkeySettings{}, watching(binding("NumpadEqual")),
                                    watching(HotkeyBinding{MouseTrigger{MouseButton::X1}, {}})}) {
        publish_hotkey_binding(shared, s);
        const std::uint64_t lookups = input.foreground_lookups();
        EXPECT_EQ(cycle(), "");
        EXPECT_EQ(input.foreground_lookups(), lookups);
    }
}

TEST_F(PollerTest, EndsWhenTheControllerIsGone) {
    publish_hotkey_binding(shared, watching(binding("F9")));
    EXPECT_TRUE(poller.cycle());
    channel.second = {};
    EXPECT_TRUE(poller.cycle()) << "nothing to report: nothing noticed";
    input.press_key(key("F9"));
    EXPECT_FALSE(poller.cycle());
}

}  // namespace
}  // namespace ostrelle::hotkey
