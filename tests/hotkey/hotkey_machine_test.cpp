/*
 * Feeds HotkeyMachine keys, mouse buttons, capture commands and settings, and checks the action,
 * if there is one, that each call returns. Time is passed in as an argument, so no test sleeps.
 * Most behaviour sits in one table of scripts: Script turns a text step into a call, short_form
 * turns the returned action into a word, and check compares it with the expected one. The steps of
 * a script share one machine and one current time, so their order matters. The last tests look at
 * what the words leave out: armed and engaged state, the mode, exact deadlines and debug text.
 */
#include "hotkey/machine/hotkey_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hotkey/printers.h"

namespace ostrelle::hotkey {
namespace {

using namespace std::chrono_literals;

HotkeyBinding key_binding(std::string code, HotkeyModifiers modifiers = {}) {
    return HotkeyBinding{KeyboardTrigger{std::move(code)}, modifiers};
}

// A missing binding also disables the settings. A case that needs disabled settings with a binding
// must clear enabled itself.
HotkeySettings settings_with(HotkeyMode mode, std::optional<HotkeyBinding> binding, std::uint32_t delay_ms = 150) {
    HotkeySettings s;
    s.enabled = binding.has_value();
    s.mode = mode;
    s.binding = std::move(binding);
    s.release_delay_ms = delay_ms;
    return s;
}

// The flags stand in the order ctrl, shift, alt, meta.
constexpr HotkeyModifiers kCtrl{true, false, false, false};
constexpr HotkeyModifiers kCtrlShift{true, true, false, false};

// Modifiers are written in this fixed order, however they were pressed, so expected strings must
// follow it: Shift+Alt+x2, not Alt+Shift+x2.
std::string short_form(const HotkeyBinding& b) {
    std::string text;
    if (b.modifiers.ctrl) text += "Ctrl+";
    if (b.modifiers.shift) text += "Shift+";
    if (b.modifiers.alt) text += "Alt+";
    if (b.modifiers.meta) text += "Meta+";
    if (const auto* key = std::get_if<KeyboardTrigger>(&b.trigger)) return text + key->code;
    return text + std::string(name(std::get<MouseTrigger>(b.trigger).button));
}

// No action becomes an empty string, which is why "" in a script means that nothing was returned.
// The mode of SetMuted is left out, so scripts can't tell it; SetMutedCarriesTheModeInForce checks
// it instead.
std::string short_form(const HotkeyActions& action) {
    if (!action) return "";
    struct Form {
        std::string operator()(const HotkeyAction::SetMuted& a) const { return a.muted ? "mute" : "unmute"; }
        std::string operator()(const HotkeyAction::ToggleMuted&) const { return "toggle"; }
        std::string operator()(const HotkeyAction::Captured& a) const { return "captured " + short_form(a.binding); }
        std::string operator()(const HotkeyAction::CaptureCancelled&) const { return "cancelled"; }
    };
    return std::visit(Form{}, action->value);
}

// Drives a machine through a script. Steps: "+F9" / "-F9" a key press / release without a
// modifier sample; "+x1/ctrl" / "-middle" a mouse button with its sample (modifiers after "/");
// "begin", "cancel", "suspend", "apply" (the same settings again); "at 150" moves the time to
// 150 ms; "expire" runs the release deadline. Each step names the action it must return ("" none).
struct Step {
    std::string op;
    std::string expected;
};

class Script {
public:
    // settings_ is declared before machine_ and so is copied before machine_ moves from the
    // parameter. With the two members swapped, "apply" would hand over moved-from settings.
    explicit Script(HotkeySettings settings) : settings_(settings), machine_(std::move(settings)) {}

    std::string run(const std::string& op) {
        if (op == "begin") return short_form(machine_.begin_capture_step());
        if (op == "cancel") return short_form(machine_.cancel_capture_step());
        if (op == "suspend") return short_form(machine_.suspend_hotkey_step());
        // Applying even the same settings makes the machine forget a hold and a pending deadline.
        // In the talk script the next "+F9" unmutes again, and "expire" at 1000 ms gives nothing.
        if (op == "apply") return short_form(machine_.apply_hotkey_settings_step(settings_));
        if (op == "expire") return short_form(machine_.expire_release_deadline(now_));
        if (op.rfind("at ", 0) == 0) {
            // The time counts from start_, not from the previous step: "at 100" followed by "at
            // 500" means 500 ms. The machine isn't called here, so a due deadline acts only when a
            // later "expire" runs.
            now_ = start_ + std::chrono::milliseconds(std::stoi(op.substr(3)));
            return "";
        }
        // Whatever matched no word above is a key or button step. Only '-' makes it a release.
        const bool released = op[0] == '-';
        std::string body = op.substr(1);
        HotkeyInputEvent event{KeyboardTrigger{body}, std::nullopt, released};
        for (MouseButton button : {MouseButton::Middle, MouseButton::X1, MouseButton::X2}) {
            const std::string button_name(name(button));
            // A body that starts with a button's name replaces the key event. For "x2/shift,alt"
            // the sample text is "/shift,alt", which sets shift and alt. Without such text, as in
            // "+x1", the event still carries a sample, one with no modifier set, whereas a key
            // event carries none.
            if (body.rfind(button_name, 0) != 0) continue;
            const std::string sample = body.substr(button_name.size());
            HotkeyModifiers m;
            m.ctrl = sample.find("ctrl") != std::string::npos;
            m.shift = sample.find("shift") != std::string::npos;
            m.alt = sample.find("alt") != std::string::npos;
            event = HotkeyInputEvent{MouseTrigger{button}, m, released};
        }
        return short_form(machine_.hotkey_machine_step(event, now_));
    }

    void check(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // A mismatch doesn't stop the script, so one wrong step can make later ones fail too;
            // the lowest step number is the one to look at first.
            EXPECT_EQ(run(steps[i].op), steps[i].expected) << "step " << i << " (" << steps[i].op << ")";
        }
    }

    HotkeyMachine& machine() { return machine_; }
    base::TimePoint start() const { return start_; }

private:
    HotkeySettings settings_;
    HotkeyMachine machine_;
    // An hour past zero, so a default time point differs from the times used in the scripts.
    base::TimePoint start_ = base::TimePoint{} + 1h;
    base::TimePoint now_ = start_;
};

struct Case {
    const char* name;
    HotkeySettings settings;
    std::vector<Step> steps;
};

TEST(HotkeyMachine, Scenarios) {
    // Modifiers must match exactly. With Ctrl down F9 does nothing; letting Ctrl go leaves F9
    // alone held, which completes the shortcut and toggles. Further F9 presses are repeats until
    // F9 has been released.
    const auto toggle_f9 = settings_with(HotkeyMode::ToggleMute, key_binding("F9"));
    // Left and right modifier keys count alike, and whichever key completes the combination
    // triggers it: here ControlRight, pressed after ShiftRight and F9.
    const auto toggle_csf9 = settings_with(HotkeyMode::ToggleMute, key_binding("F9", kCtrlShift));
    // A release at 10 ms with a 150 ms delay is due at 160 ms: "expire" at 159 does nothing and
    // keeps the deadline, at 160 it mutes and clears it, so a second one is silent. In the next
    // script the press at 100 ms clears the deadline of 150 ms, and the release at 500 ms sets a
    // new one at 650 ms.
    const auto talk = settings_with(HotkeyMode::PushToTalk, key_binding("F9"));
    // With no delay the release itself returns the mute and leaves no deadline behind.
    const auto talk_now = settings_with(HotkeyMode::PushToTalk, key_binding("F9"), 0);
    // Adding Alt breaks the exact match and unmutes; letting Alt go restores it and mutes again
    // while F9 is still down. Suspending forgets the held keys, so F9, Control and Shift must all
    // be reported again before the next mute, which comes with the last of them.
    const auto mute_csf9 = settings_with(HotkeyMode::PushToMute, key_binding("F9", kCtrlShift));
    // For a mouse event the sample decides, so "+x1/ctrl" mutes although no Control key was ever
    // pressed. A key event is judged by the tracked keys: Shift ends the hold, and releasing it
    // doesn't bring the hold back, because no Control is tracked. "+x1" without ctrl then does
    // nothing.
    const auto mouse_x1 = settings_with(HotkeyMode::PushToMute, HotkeyBinding{MouseTrigger{MouseButton::X1}, kCtrl});
    const auto meta = settings_with(HotkeyMode::ToggleMute, key_binding("KeyK", HotkeyModifiers{false, false, false, true}));
    auto disabled = toggle_f9;
    disabled.enabled = false;

    // In the capture cases the result comes when the candidate is released, with the modifiers
    // held when it was pressed: Ctrl goes up before KeyM, yet the result is Ctrl+KeyM. Other keys
    // pressed meanwhile are ignored, as KeyC is while KeyB is held. A result doesn't end capture,
    // so KeyQ is captured right after; it goes on until cancelled by command, Escape or a Windows
    // key.
    const std::vector<Case> cases = {
        {"exact modifiers: an extra Ctrl keeps F9 from acting until it goes",
         toggle_f9,
         {{"+ControlLeft", ""}, {"+F9", ""}, {"+F9", ""}, {"-ControlLeft", "toggle"}, {"+F9", ""}, {"-F9", ""},
          {"+F9", "toggle"}}},
        {"repeats and releases of a toggle shortcut do nothing",
         toggle_csf9,
         {{"+ShiftRight", ""}, {"+F9", ""}, {"+ControlRight", "toggle"}, {"+F9", ""}, {"+F9", ""},
          {"-ShiftRight", ""}, {"-F9", ""}, {"-ControlRight", ""}}},
        {"push-to-talk mutes after the delay, once",
         talk,
         {{"+F9", "unmute"}, {"at 10", ""}, {"-F9", ""}, {"at 159", ""}, {"expire", ""}, {"at 160", ""},
          {"expire", "mute"}, {"expire", ""}}},
        {"a press before the deadline clears it",
         talk,
         {{"+F9", "unmute"}, {"-F9", ""}, {"at 100", ""}, {"+F9", "unmute"}, {"at 500", ""}, {"expire", ""},
          {"-F9", ""}, {"at 650", ""}, {"expire", "mute"}}},
        {"push-to-talk without a delay mutes on release", talk_now, {{"+F9", "unmute"}, {"-F9", "mute"}, {"expire", ""}}},
        {"push-to-mute; an extra modifier while engaged counts as a release",
         mute_csf9,
         {{"+ControlLeft", ""}, {"+ShiftLeft", ""}, {"+F9", "mute"}, {"+AltLeft", "unmute"}, {"-AltLeft", "mute"},
          {"-F9", "unmute"}}},
        {"a mouse binding is judged by the mouse's sample, then by the keys",
         mouse_x1,
         {{"+x1/ctrl", "mute"}, {"+x1/ctrl", ""}, {"+ShiftLeft", "unmute"}, {"-ShiftLeft", ""},
          {"-x1/ctrl", ""}, {"+x1", ""}, {"-x1", ""}, {"+x1/ctrl", "mute"}, {"-x1/ctrl", "unmute"}}},
        {"a Meta binding never becomes held", meta, {{"+MetaLeft", ""}, {"+KeyK", ""}, {"-KeyK", ""}}},
        {"disabled settings never act", disabled, {{"+F9", ""}, {"-F9", ""}, {"begin", ""}, {"suspend", ""}}},
        {"capture records the modifiers of the press",
         toggle_f9,
         {{"begin", ""}, {"+ControlLeft", ""}, {"+KeyM", ""}, {"-ControlLeft", ""}, {"-KeyM", "captured Ctrl+KeyM"},
          {"+KeyQ", ""}, {"-KeyQ", "captured KeyQ"}}},
        {"capture ignores modifiers and Tab alone; Escape gives up while waiting",
         toggle_f9,
         {{"begin", ""}, {"+ShiftLeft", ""}, {"-ShiftLeft", ""}, {"+Tab", ""}, {"-Tab", ""}, {"+Escape", "cancelled"},
          {"-Escape", ""}, {"+F9", "toggle"}}},
        {"Escape while a candidate is held is just another press",
         toggle_f9,
         {{"begin", ""}, {"+KeyA", ""}, {"+Escape", ""}, {"-Escape", ""}, {"-KeyA", "captured KeyA"}}},
        {"a Windows key gives up capture", toggle_f9, {{"begin", ""}, {"+MetaRight", "cancelled"}}},
        {"capture takes mouse buttons with their sample",
         toggle_f9,
         {{"begin", ""}, {"+x2/shift,alt", ""}, {"-x2", "captured Shift+Alt+x2"}}},
        {"the shortcut in force never acts while capturing",
         toggle_f9,
         {{"begin", ""}, {"+F9", ""}, {"-F9", "captured F9"}, {"cancel", "cancelled"}, {"+F9", "toggle"}}},
        {"capture puts push-to-talk at rest, even when already muted",
         talk,
         {{"begin", "mute"}, {"begin", "mute"}, {"cancel", "cancelled"}, {"cancel", ""}}},
        {"cancelling with the shortcut held disarms it until it is let go",
         toggle_f9,
         {{"begin", ""}, {"+KeyB", ""}, {"+F9", ""}, {"cancel", "cancelled"}, {"-KeyB", ""}, {"+KeyC", ""},
          {"-F9", ""}, {"+F9", "toggle"}}},
        {"a second capture after a result",
         toggle_f9,
         {{"begin", ""}, {"+KeyA", ""}, {"-KeyA", "captured KeyA"}, {"+KeyB", ""}, {"+KeyC", ""}, {"-KeyC", ""},
          {"-KeyB", "captured KeyB"}}},
        {"settings applied while held: the next report of the combination is a press",
         talk,
         {{"+F9", "unmute"}, {"apply", ""}, {"+F9", "unmute"}, {"-F9", ""}, {"apply", ""}, {"at 1000", ""},
          {"expire", ""}}},
        {"a key whose release never comes stays held until suspended",
         mute_csf9,
         {{"+ControlLeft", ""}, {"+ShiftLeft", ""}, {"+F9", "mute"}, {"suspend", "unmute"}, {"+F9", ""},
          {"+ControlLeft", ""}, {"+ShiftLeft", "mute"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so no held key or deadline carries over.
        Script script(c.settings);
        script.check(c.steps);
    }
}

TEST(HotkeyMachine, ReadyEngagedDisarmed) {
    Script script(settings_with(HotkeyMode::ToggleMute, key_binding("F9")));
    HotkeyMachine& m = script.machine();
    EXPECT_TRUE(m.armed());
    EXPECT_FALSE(m.engaged());
    script.run("+F9");
    EXPECT_TRUE(m.armed());
    EXPECT_TRUE(m.engaged());
    script.run("begin");
    script.run("+F9");
    // F9 is down when capture ends, so the shortcut comes back disarmed. Otherwise the next repeat
    // of a key pressed during capture would toggle.
    script.run("cancel");
    EXPECT_FALSE(m.armed());
    EXPECT_FALSE(m.engaged());
    script.run("+F9");  // a repeat changes nothing: still disarmed
    EXPECT_FALSE(m.armed());
    script.run("-F9");
    EXPECT_TRUE(m.armed());
    EXPECT_FALSE(m.engaged());
}

TEST(HotkeyMachine, CompletingCtrlShiftF9InAnyOrderToggles) {
    std::vector<std::string> keys = {"ControlLeft", "ShiftLeft", "F9"};
    // next_permutation visits all orders only when it starts from the lowest one. From there the
    // three keys give six orders, and the do-while tests the first before asking for the next.
    std::sort(keys.begin(), keys.end());
    do {
        Script script(settings_with(HotkeyMode::ToggleMute, key_binding("F9", kCtrlShift)));
        EXPECT_EQ(script.run("+" + keys[0]), "");
        EXPECT_EQ(script.run("+" + keys[1]), "");
        EXPECT_EQ(script.run("+" + keys[2]), "toggle") << keys[0] << " " << keys[1] << " " << keys[2];
    } while (std::next_permutation(keys.begin(), keys.end()));
}

TEST(HotkeyMachine, SetMutedCarriesTheModeInForce) {
    HotkeyMachine machine(settings_with(HotkeyMode::PushToTalk, key_binding("F9")));
    const auto now = base::TimePoint{} + 1h;
    EXPECT_EQ(machine.hotkey_machine_step({KeyboardTrigger{"F9"}, std::nullopt, false}, now),
              HotkeyAction::set_muted(false, HotkeyMode::PushToTalk));
    machine.apply_hotkey_settings_step(settings_with(HotkeyMode::PushToMute, key_binding("F9")));
    // The rest state depends on the mode: unmuted for push-to-mute, muted for push-to-talk.
    // Beginning capture and suspending both report it, with the mode of the newly applied
    // settings.
    EXPECT_EQ(machine.begin_capture_step(), HotkeyAction::set_muted(false, HotkeyMode::PushToMute));
    EXPECT_EQ(machine.suspend_hotkey_step(), HotkeyAction::set_muted(false, HotkeyMode::PushToMute));
}

TEST(HotkeyMachine, ReleaseDeadlineIsTheReleaseTimePlusTheDelay) {
    HotkeyMachine machine(settings_with(HotkeyMode::PushToTalk, key_binding("F9"), 150));
    const auto t0 = base::TimePoint{} + 1h;
    machine.hotkey_machine_step({KeyboardTrigger{"F9"}, std::nullopt, false}, t0);
    machine.hotkey_machine_step({KeyboardTrigger{"F9"}, std::nullopt, true}, t0 + 40ms);
    ASSERT_TRUE(machine.release_deadline().has_value());
    // The delay runs from the release at 40 ms, not from the press: 40 + 150 = 190 ms.
    EXPECT_EQ(*machine.release_deadline(), t0 + 190ms);
    // Capture drops the pending deadline, so no delayed mute can arrive in the middle of it.
    machine.begin_capture_step();
    EXPECT_FALSE(machine.release_deadline().has_value());
}

// The controller's log test expects the same SetMuted text, so a change of that form must be made
// in both places.
TEST(HotkeyMachine, DebugFormsOfActions) {
    EXPECT_EQ(debug_form(HotkeyAction::set_muted(true, HotkeyMode::PushToTalk)),
              "SetMuted { muted: true, mode: PushToTalk }");
    EXPECT_EQ(debug_form(HotkeyAction::toggle_muted()), "ToggleMuted");
    EXPECT_EQ(debug_form(HotkeyAction::capture_cancelled()), "CaptureCancelled");
    EXPECT_EQ(debug_form(HotkeyAction::captured(key_binding("KeyM", kCtrl))),
              "Captured(HotkeyBinding { trigger: Keyboard { code: \"KeyM\" }, modifiers: HotkeyModifiers { ctrl: "
              "true, shift: false, alt: false, meta: false } })");
}

}  // namespace
}  // namespace ostrelle::hotkey
