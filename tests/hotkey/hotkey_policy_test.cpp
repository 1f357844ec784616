/*
 * Checks which bindings a platform policy accepts, the words a user reads when one is refused, and
 * how an error becomes a conflict for JSON. The outcome helper folds a check into "ok" or the
 * error's text, so the tables compare plain strings. Policies are values: the tests copy the
 * Windows one and change its fields to reach rules that it leaves off.
 */
#include "hotkey/policy/hotkey_policy.h"

#include <gtest/gtest.h>

#include "hotkey/policy/availability.h"

namespace ostrelle::hotkey {
namespace {

HotkeyBinding binding_of(std::string code, bool ctrl = false, bool shift = false, bool alt = false, bool meta = false) {
    return HotkeyBinding{KeyboardTrigger{std::move(code)}, HotkeyModifiers{ctrl, shift, alt, meta}};
}

// A check reports a single error, so for a binding that breaks two rules the text also shows which
// rule is tested first.
std::string outcome(const HotkeyPolicy& policy, const HotkeyBinding& binding) {
    auto checked = check_hotkey_policy(policy, binding);
    return checked ? "ok" : checked.error().text();
}

TEST(HotkeyPolicy, WindowsPolicy) {
    const HotkeyPolicy& windows = windows_hotkey_policy();
    const std::string meta_refused = "That modifier key can't be used in shortcuts on this platform.";
    const std::string f12_reserved = "F12 is reserved by Windows debuggers and cannot be used.";
    // Meta+F12 breaks two rules and gets the Meta message, so modifiers are checked before
    // reserved keys. Codes are compared with their case, which lets "f12" through, and an unknown
    // code such as "Whatever" passes as well: this check doesn't ask whether a key exists. The
    // Meta refusal doesn't reach the mouse binding.
    const struct {
        HotkeyBinding binding;
        std::string expected;
    } cases[] = {
        {binding_of("KeyK", false, false, false, true), meta_refused},
        {binding_of("F12", false, false, false, true), meta_refused},
        {binding_of("F12", true), f12_reserved},
        {binding_of("F12"), f12_reserved},
        {binding_of("f12"), "ok"},
        {binding_of("KeyA"), "ok"},
        {binding_of("Whatever"), "ok"},
        {HotkeyBinding{MouseTrigger{MouseButton::X1}, HotkeyModifiers{false, false, false, true}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(windows, c.binding), c.expected) << debug_form(c.binding);

    EXPECT_FALSE(windows.always_suppresses_input);
    EXPECT_TRUE(windows.mouse_triggers);
    EXPECT_FALSE(windows.meta_modifier);
    EXPECT_EQ(windows.suggested_binding(), binding_of("F9", true, true));
    EXPECT_EQ(suggested_hotkey_binding(), binding_of("F9", true, true));
}

TEST(HotkeyPolicy, APolicyThatAlwaysSwallowsWantsShortcutsThatLeaveTypingAlone) {
    HotkeyPolicy swallowing = windows_hotkey_policy();
    swallowing.always_suppresses_input = true;
    // Meta must be allowed here, or the Meta rows would be refused for their modifier before the
    // swallowing rule is reached.
    swallowing.meta_modifier = true;
    const std::string keeps = "This shortcut would keep its key from reaching other apps. Add Control, or two "
                              "modifiers, or use a function key.";
    EXPECT_EQ(outcome(swallowing, binding_of("KeyA")), keeps);
    // One modifier is enough only if it is Control: Shift or Meta alone is refused, while
    // Shift+Alt and Alt+Meta pass as pairs.
    EXPECT_EQ(outcome(swallowing, binding_of("KeyA", false, true)), keeps);
    EXPECT_EQ(outcome(swallowing, binding_of("KeyA", false, false, false, true)), keeps);
    EXPECT_EQ(outcome(swallowing, binding_of("KeyA", false, true, true)), "ok");
    EXPECT_EQ(outcome(swallowing, binding_of("KeyA", false, false, true, true)), "ok");
    EXPECT_EQ(outcome(swallowing, binding_of("KeyA", true)), "ok");
    EXPECT_EQ(outcome(swallowing, binding_of("F5")), "ok");
    // F25 lies beyond the last function key, F24, so it is treated like a letter and needs
    // modifiers.
    EXPECT_EQ(outcome(swallowing, binding_of("F25")), keeps);

    HotkeyPolicy no_mouse = windows_hotkey_policy();
    no_mouse.mouse_triggers = false;
    // Reports a conflict for every binding. The mouse binding still gets the mouse message, which
    // shows that the trigger is checked before conflicts.
    no_mouse.conflicts_with_other_apps = [](const HotkeyBinding&) { return true; };
    EXPECT_EQ(outcome(no_mouse, HotkeyBinding{MouseTrigger{MouseButton::Middle}, {}}),
              "Mouse buttons can't be used as shortcuts on this platform.");
    EXPECT_EQ(outcome(no_mouse, binding_of("F9")), "Other apps use this shortcut, so it would stop working in them.");
}

TEST(HotkeyPolicy, FunctionKeys) {
    // The part after F is read as a number from 1 to 24. Leading zeros and one plus sign are
    // accepted, so "F0024" and "F+024" both mean 24.
    for (const char* code : {"F1", "F9", "F24", "F01", "F+1", "F0024", "F+024"}) EXPECT_TRUE(is_function_key(code)) << code;
    // Refused are numbers outside the range, a missing number, a minus sign, spaces, trailing
    // letters and a lower-case f.
    for (const char* code : {"F", "F0", "F25", "F300", "F256", "Fx", "F+", "F-1", "f9", "F 9", "F9 ", "F1a", "KeyF"}) {
        EXPECT_FALSE(is_function_key(code)) << code;
    }
}

TEST(HotkeyPolicy, ErrorTexts) {
    using Kind = HotkeyError::Kind;
    EXPECT_EQ(HotkeyError::of(Kind::EmptyBinding).text(), "An enabled shortcut needs a key.");
    EXPECT_EQ(HotkeyError::of(Kind::ReleaseDelayOutOfRange).text(),
              "The release delay must be between 0 and 2000 milliseconds.");
    EXPECT_EQ(HotkeyError::of(Kind::KeyUnsupported).text(), "That key can't be used as a shortcut on this platform.");
    EXPECT_EQ(HotkeyError::of(Kind::AlreadyUsed).text(),
              "This shortcut is already used by another app. Choose a different one.");
    // The reason given to registration is appended to a fixed lead, while reserved shows its
    // message unchanged.
    EXPECT_EQ(HotkeyError::registration("Access is denied.").text(),
              "The shortcut could not be registered: Access is denied.");
    EXPECT_EQ(HotkeyError::reserved("kept for the debugger").text(), "kept for the debugger");
}

TEST(HotkeyConflicts, ErrorsBecomeConflictsWithTheirText) {
    using Kind = HotkeyError::Kind;
    // Several errors share a kind: an empty binding and an unsupported key, modifier or mouse
    // button all become "invalid". Only the message tells them apart.
    const struct {
        HotkeyError error;
        const char* kind;
    } cases[] = {
        {HotkeyError::reserved(kF12ReservedMessage), "reserved"},
        {HotkeyError::of(Kind::KeyUnsupported), "invalid"},
        {HotkeyError::of(Kind::AlreadyUsed), "registered"},
        {HotkeyError::registration("busy"), "unavailable"},
        {HotkeyError::of(Kind::ModifierUnsupported), "invalid"},
        {HotkeyError::of(Kind::MouseUnsupported), "invalid"},
        {HotkeyError::of(Kind::EmptyBinding), "invalid"},
    };
    for (const auto& c : cases) {
        const HotkeyConflict conflict = hotkey_error_to_conflict(c.error);
        // ordered_json keeps insertion order, so comparing the dumps also fixes "kind" before
        // "message".
        EXPECT_EQ(to_json(conflict).dump(),
                  nlohmann::ordered_json({{"kind", c.kind}, {"message", c.error.text()}}).dump());
    }
    // Having no conflict still writes both fields.
    EXPECT_EQ(to_json(HotkeyConflict{}).dump(), R"({"kind":"none","message":""})");
}

}  // namespace
}  // namespace ostrelle::hotkey
