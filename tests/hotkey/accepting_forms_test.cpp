/*
 * Checks both directions between JSON and the hotkey types: command arguments are parsed into
 * settings or a binding, and those values are written back as JSON text. Table rows hold raw JSON
 * next to the complete expected value or error reason, and the loops wrap that JSON under its
 * argument name before calling the parser. The acceptance rows fix which source of a key wins and
 * what absent fields become, while the rejection rows fix the exact wording. A round trip at the
 * end joins writer and parser, so a change to one form has to be made on both sides.
 */
#include "hotkey/accepting_forms.h"

#include <gtest/gtest.h>

namespace ostrelle::hotkey {
namespace {

using nlohmann::ordered_json;

// The code goes in unchecked, so a row can expect an empty or unknown key name as easily as a real
// one. Modifiers left out mean that none are required.
HotkeyBinding key(std::string code, HotkeyModifiers modifiers = {}) {
    return HotkeyBinding{KeyboardTrigger{std::move(code)}, modifiers};
}

// The defaults are the values a default HotkeySettings writes in WritesKeysInOrderAndNullBinding:
// toggle_mute, 150 ms, no suppression, no sound. A row therefore spells out just the fields that
// its JSON changes, and the rest of the comparison proves that absent fields take their defaults.
HotkeySettings settings(bool enabled, std::optional<HotkeyBinding> binding, HotkeyMode mode = HotkeyMode::ToggleMute,
                        std::uint32_t delay = 150, bool suppress = false, bool sound = false) {
    // The values are matched to fields by position. Suppress and sound are both bool, so swapping
    // them would still compile and quietly exchange their meaning in the expected values.
    return HotkeySettings{enabled, mode, std::move(binding), delay, suppress, sound};
}

// The expected value is a whole HotkeySettings, so a row also checks the fields its JSON does not
// mention.
struct SettingsCase {
    const char* name;
    const char* json;  // the value of "settings"
    HotkeySettings expected;
};

// A key is looked for in a fixed order. A code name beats a numeric vk_code, a named mac_key_code
// beats vk_code, and the one beside the trigger beats the one inside it; the flat fields come
// last. With vk_code 65 in the trigger and mac_key_code 1 in the binding the result is KeyS. With
// mac_key_code 52, which has no name here, vk_code 120 is used and gives F9.
TEST(HotkeySettingsFromArg, AcceptsAndNormalizes) {
    // The order is ctrl, shift, alt, meta, the same order in which the modifiers are written to
    // JSON.
    const HotkeyModifiers ctrl_shift{true, true, false, false};
    // Arrays are read by position, so a null keeps a place: in ["keyboard", null, 120] it stands
    // for the absent code and 120 lands in vk_code. An absent or null "enabled" follows the
    // binding, giving true when a key or button was found and false otherwise. Delays above 2000
    // are lowered to 2000 rather than refused, so 5000 becomes 2000 while 0 stays 0.
    const SettingsCase cases[] = {
        {"enabled without binding", R"({"enabled": true})", settings(false, std::nullopt)},
        {"empty object", R"({})", settings(false, std::nullopt)},
        {"binding without modifiers", R"({"binding": {"trigger": {"type": "keyboard", "code": "KeyK"}}})",
         settings(true, key("KeyK"))},
        {"enabled false keeps binding",
         R"({"enabled": false, "binding": {"trigger": {"type": "keyboard", "code": "KeyK"}}})",
         settings(false, key("KeyK"))},
        {"delay capped", R"({"release_delay_ms": 5000})", settings(false, std::nullopt, HotkeyMode::ToggleMute, 2000)},
        {"delay max u32 capped", R"({"release_delay_ms": 4294967295})",
         settings(false, std::nullopt, HotkeyMode::ToggleMute, 2000)},
        {"delay zero", R"({"release_delay_ms": 0})", settings(false, std::nullopt, HotkeyMode::ToggleMute, 0)},
        {"delay 2000", R"({"release_delay_ms": 2000})", settings(false, std::nullopt, HotkeyMode::ToggleMute, 2000)},
        {"flat legacy layout", R"({"enabled": true, "vk_code": 120, "ctrl": true, "shift": true})",
         settings(true, key("F9", ctrl_shift))},
        {"flat legacy without enabled", R"({"vk_code": 120})", settings(true, key("F9"))},
        {"flat legacy disabled", R"({"enabled": false, "vk_code": 120})", settings(false, key("F9"))},
        {"flat Shift has no name", R"({"enabled": true, "vk_code": 16})", settings(false, std::nullopt)},
        {"trigger vk with binding mac",
         R"({"binding": {"trigger": {"type": "keyboard", "vk_code": 65}, "mac_key_code": 1}})",
         settings(true, key("KeyS"))},
        {"binding mac wins over trigger mac",
         R"({"binding": {"trigger": {"type": "keyboard", "mac_key_code": 0}, "mac_key_code": 1}})",
         settings(true, key("KeyS"))},
        {"trigger mac used without binding mac", R"({"binding": {"trigger": {"type": "keyboard", "mac_key_code": 0}}})",
         settings(true, key("KeyA"))},
        {"unnamed mac falls back to vk",
         R"({"binding": {"trigger": {"type": "keyboard", "vk_code": 120, "mac_key_code": 52}}})",
         settings(true, key("F9"))},
        {"code wins over numeric codes",
         R"({"binding": {"trigger": {"type": "keyboard", "code": "KeyA", "vk_code": 120}}})",
         settings(true, key("KeyA"))},
        {"any code text kept", R"({"binding": {"trigger": {"type": "keyboard", "code": ""}}})",
         settings(true, key(""))},
        {"unknown code name kept", R"({"binding": {"trigger": {"type": "keyboard", "code": "Whatever"}}})",
         settings(true, key("Whatever"))},
        {"keyless binding falls back to flat",
         R"({"vk_code": 120, "ctrl": true, "binding": {"trigger": {"type": "keyboard"}}})",
         settings(true, key("F9", HotkeyModifiers{true, false, false, false}))},
        {"keyless binding without flat", R"({"enabled": true, "binding": {"trigger": {"type": "keyboard"}}})",
         settings(false, std::nullopt)},
        {"mouse wins over flat", R"({"vk_code": 120, "binding": {"trigger": {"type": "mouse", "button": "x2"}}})",
         settings(true, HotkeyBinding{MouseTrigger{MouseButton::X2}, {}})},
        {"binding modifiers kept with vk",
         R"({"binding": {"trigger": {"type": "keyboard", "vk_code": 120}, "modifiers": {"alt": true, "meta": true}}})",
         settings(true, key("F9", HotkeyModifiers{false, false, true, true}))},
        {"nulls are absent",
         R"({"enabled": null, "mode": null, "binding": null, "release_delay_ms": null, "suppress_input": null,
             "sound_feedback": null, "vk_code": null, "ctrl": null, "shift": null, "alt": null})",
         settings(false, std::nullopt)},
        {"null keyboard codes are absent",
         R"({"binding": {"trigger": {"type": "keyboard", "code": null, "vk_code": 120, "mac_key_code": null}, "mac_key_code": null}})",
         settings(true, key("F9"))},
        {"unknown keys at every level",
         R"({"x": 1, "Enabled": false, "binding": {"y": [1], "trigger": {"z": {}, "type": "keyboard", "code": "KeyA"},
             "modifiers": {"w": null, "ctrl": true}}})",
         settings(true, key("KeyA", HotkeyModifiers{true, false, false, false}))},
        {"type after fields", R"({"binding": {"trigger": {"code": "KeyB", "type": "keyboard"}}})",
         settings(true, key("KeyB"))},
        {"all fields",
         R"({"enabled": true, "mode": "push_to_mute", "binding": {"trigger": {"type": "mouse", "button": "middle"},
             "modifiers": {"ctrl": true, "shift": false, "alt": false, "meta": false}}, "release_delay_ms": 300,
             "suppress_input": true, "sound_feedback": true})",
         settings(true, HotkeyBinding{MouseTrigger{MouseButton::Middle}, {true, false, false, false}},
                  HotkeyMode::PushToMute, 300, true, true)},
        {"array shapes", R"([true, "push_to_talk", [["keyboard", "KeyQ"], [true]], 10, false, true])",
         settings(true, key("KeyQ", HotkeyModifiers{true, false, false, false}), HotkeyMode::PushToTalk, 10, false,
                  true)},
        {"array trigger with numeric codes", R"({"binding": [["keyboard", null, 120]]})", settings(true, key("F9"))},
        {"array mouse trigger", R"({"binding": {"trigger": ["mouse", "x1"]}})",
         settings(true, HotkeyBinding{MouseTrigger{MouseButton::X1}, {}})},
        {"short settings array", R"([false])", settings(false, std::nullopt)},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source lines, so the trace is what tells which row it was.
        SCOPED_TRACE(c.name);
        // In nlohmann's list syntax a list of pairs that start with a string becomes an object, so
        // this builds {"settings": ...} and not an array.
        const auto args = ordered_json{{"settings", ordered_json::parse(c.json)}};
        const auto result = hotkey_settings_from_arg(args, "set_hotkey");
        // A failure here leaves the whole test, not just this row, because the lines below read
        // the parsed value.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.expected);
        // Enabled settings must have a binding. Even {"enabled": true} alone comes back disabled,
        // and this line holds every accepted row to that rule, whatever its expected value says.
        EXPECT_TRUE(!result->enabled || result->binding.has_value());
    }
}

struct RejectCase {
    const char* name;
    const char* json;
    const char* reason;  // the whole reason after the argument-error prefix
};

// The range check comes before the cap: 4294967295 still fits a u32 and is accepted as 2000 in the
// table above, while 4294967296 is refused here. Null is also not the same at every level. It
// counts as absent for a field of the settings, but is an error for the trigger, the modifiers or
// a single modifier.
TEST(HotkeySettingsFromArg, RejectsWithArgumentErrorText) {
    // Lengths in the reasons count fields, not array elements. ["mouse", "x1", 3] has three
    // elements, but the first is the tag that selects the variant, so the text reports length 2
    // against at most 1.
    const RejectCase cases[] = {
        {"negative delay", R"({"release_delay_ms": -1})", "invalid value: integer `-1`, expected u32"},
        {"fractional delay", R"({"release_delay_ms": 150.5})", "invalid type: floating point `150.5`, expected u32"},
        {"whole float delay", R"({"release_delay_ms": 150.0})", "invalid type: floating point `150.0`, expected u32"},
        {"delay past u32", R"({"release_delay_ms": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"mode case", R"({"mode": "PushToTalk"})",
         "unknown variant `PushToTalk`, expected one of `toggle_mute`, `push_to_talk`, `push_to_mute`"},
        {"mode number", R"({"mode": 1})", "invalid type: integer `1`, expected string or map"},
        {"enabled as string", R"({"enabled": "true"})", "invalid type: string \"true\", expected a boolean"},
        {"null modifiers", R"({"binding": {"trigger": {"type": "keyboard", "code": "KeyA"}, "modifiers": null}})",
         "invalid type: unit value, expected struct HotkeyModifiers"},
        {"null modifier",
         R"({"binding": {"trigger": {"type": "keyboard", "code": "KeyA"}, "modifiers": {"ctrl": null}}})",
         "invalid type: unit value, expected a boolean"},
        {"unknown trigger type", R"({"binding": {"trigger": {"type": "pen"}}})",
         "unknown variant `pen`, expected `keyboard` or `mouse`"},
        {"trigger without type", R"({"binding": {"trigger": {"code": "KeyA"}}})", "missing field `type`"},
        {"binding without trigger", R"({"binding": {"modifiers": {}}})", "missing field `trigger`"},
        {"empty binding array", R"({"binding": []})", "missing field `trigger`"},
        {"null trigger", R"({"binding": {"trigger": null}})",
         "invalid type: unit value, expected internally tagged enum HotkeyTriggerRepr"},
        {"mouse without button", R"({"binding": {"trigger": {"type": "mouse"}}})", "missing field `button`"},
        {"mouse null button", R"({"binding": {"trigger": {"type": "mouse", "button": null}}})",
         "invalid type: unit value, expected string or map"},
        {"mouse button left", R"({"binding": {"trigger": {"type": "mouse", "button": "left"}}})",
         "unknown variant `left`, expected one of `middle`, `x1`, `x2`"},
        {"mac code past u16", R"({"binding": {"trigger": {"type": "keyboard", "mac_key_code": 70000}}})",
         "invalid value: integer `70000`, expected u16"},
        {"settings null", R"(null)", "invalid type: unit value, expected struct HotkeySettingsRepr"},
        {"settings string", R"("F9")", "invalid type: string \"F9\", expected struct HotkeySettingsRepr"},
        {"too long settings array", R"([1,2,3,4,5,6,7,8,9,10,11])",
         "invalid length 11, expected struct HotkeySettingsRepr with at most 10 elements"},
        {"too long trigger array", R"({"binding": {"trigger": ["mouse", "x1", 3]}})",
         "invalid length 2, expected struct variant HotkeyTriggerRepr::Mouse with at most 1 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto args = ordered_json{{"settings", ordered_json::parse(c.json)}};
        const auto result = hotkey_settings_from_arg(args, "set_hotkey");
        // The parser must refuse the row before its error can be read, so an accepted row ends the
        // test here.
        ASSERT_FALSE(result.has_value());
        // The prefix names the argument and the command; the rest must match to the last
        // character, so a row cannot pass by being refused for another reason.
        EXPECT_EQ(result.error(), std::string("invalid args `settings` for command `set_hotkey`: ") + c.reason);
    }
}

// The argument is the binding itself here, with the same spellings that are allowed inside
// settings. In [["mouse", "x2"]] the outer array is the binding and its first element the trigger;
// the modifiers are left off the end and default to none.
TEST(HotkeyBindingFromArg, AcceptsBindingShapes) {
    const struct {
        const char* json;
        HotkeyBinding expected;
    } cases[] = {
        {R"({"trigger": {"type": "keyboard", "code": "KeyK"}})", key("KeyK")},
        {R"({"trigger": {"type": "keyboard", "vk_code": 65}, "mac_key_code": 1})", key("KeyS")},
        {R"({"trigger": {"type": "keyboard", "vk_code": 120}, "modifiers": [true, true]})",
         key("F9", HotkeyModifiers{true, true, false, false})},
        {R"([["mouse", "x2"]])", HotkeyBinding{MouseTrigger{MouseButton::X2}, {}}},
    };
    for (const auto& c : cases) {
        const auto result =
            hotkey_binding_from_arg(ordered_json{{"binding", ordered_json::parse(c.json)}}, "check_hotkey_conflict");
        ASSERT_TRUE(result.has_value()) << c.json << ": " << result.error();
        EXPECT_EQ(*result, c.expected) << c.json;
    }
}

// The same JSON has two outcomes. As an argument of its own, a keyboard trigger without any key is
// an error, since there is nothing to check. Within settings it counts as no binding, so the call
// succeeds with disabled defaults.
TEST(HotkeyBindingFromArg, KeylessBindingIsRejectedHereButNotInsideSettings) {
    const auto binding = ordered_json::parse(R"({"trigger": {"type": "keyboard"}})");
    const auto result = hotkey_binding_from_arg(ordered_json{{"binding", binding}}, "validate_hotkey_binding");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error(),
        "invalid args `binding` for command `validate_hotkey_binding`: keyboard binding is missing its physical key "
        "code");

    // The nested braces build {"settings": {"binding": ...}} around the very value that was
    // refused above.
    const auto inside = hotkey_settings_from_arg(ordered_json{{"settings", {{"binding", binding}}}}, "set_hotkey");
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(*inside, settings(false, std::nullopt));
}

TEST(HotkeyArgs, MissingArgumentUsesTheMissingKeyText) {
    // An empty object, not null: the arguments are there, but the wanted key is not.
    const auto missing = hotkey_binding_from_arg(ordered_json::object(), "check_hotkey_conflict");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "invalid args `binding` for command `check_hotkey_conflict`: command check_hotkey_conflict missing "
              "required key binding");
    // An argument under another name does not help: the parser looks for "settings" and reports it
    // missing even though "binding" is present.
    const auto settings_missing = hotkey_settings_from_arg(ordered_json{{"binding", {}}}, "set_hotkey");
    ASSERT_FALSE(settings_missing.has_value());
    EXPECT_EQ(settings_missing.error(),
              "invalid args `settings` for command `set_hotkey`: command set_hotkey missing required key settings");
}

// Comparing the dumped text checks the order of the keys as well as their values, which a
// comparison of parsed JSON need not do. It also shows that a missing binding is written as null
// instead of being left out.
TEST(HotkeyJson, WritesKeysInOrderAndNullBinding) {
    EXPECT_EQ(
        to_json(HotkeySettings{}).dump(),
        R"({"enabled":false,"mode":"toggle_mute","binding":null,"release_delay_ms":150,"suppress_input":false,"sound_feedback":false})");
    EXPECT_EQ(
        to_json(HotkeyBinding{MouseTrigger{MouseButton::X2}, {}}).dump(),
        R"({"trigger":{"type":"mouse","button":"x2"},"modifiers":{"ctrl":false,"shift":false,"alt":false,"meta":false}})");
    EXPECT_EQ(
        to_json(HotkeyBinding{KeyboardTrigger{"F9"}, {true, true, false, false}}).dump(),
        R"({"trigger":{"type":"keyboard","code":"F9"},"modifiers":{"ctrl":true,"shift":true,"alt":false,"meta":false}})");
}

// What the program writes reads back as the same settings, every mode and button included.
TEST(HotkeyJson, WrittenSettingsReadBack) {
    // The list starts with the default settings, the one entry without a binding. The loops add
    // one keyboard and three mouse bindings for each of three modes, which makes 1 + 3 * 4 = 13
    // entries.
    std::vector<HotkeySettings> all = {HotkeySettings{}};
    for (auto mode : {HotkeyMode::ToggleMute, HotkeyMode::PushToTalk, HotkeyMode::PushToMute}) {
        // The quote and the backslash in the code have to be escaped when written and restored
        // when read. The parser keeps any code text, so a name that is no real key can be used for
        // this.
        all.push_back(settings(true, key("Quote\"\\", {true, false, true, false}), mode, 0, true, false));
        for (auto button : {MouseButton::Middle, MouseButton::X1, MouseButton::X2}) {
            // 2000 is the largest delay that survives the trip, since a larger one would come back
            // capped and compare unequal. These entries are disabled with a binding, so they also
            // show that a written "enabled": false is not overridden by the binding's presence.
            all.push_back(settings(false, HotkeyBinding{MouseTrigger{button}, {false, true, false, true}}, mode, 2000,
                                   false, true));
        }
    }
    for (const auto& original : all) {
        // The value is dumped to text and parsed again rather than handed over as a JSON object,
        // so that escaping and number formats are part of the trip.
        const auto args = ordered_json{{"settings", ordered_json::parse(to_json(original).dump())}};
        const auto result = hotkey_settings_from_arg(args, "set_hotkey");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, original) << to_json(original).dump();
    }
}

// These strings are what a conflict's kind is called outside the enum, so renaming an enumerator
// must not change them.
TEST(HotkeyJson, ConflictKindNames) {
    const std::pair<HotkeyConflictKind, const char*> cases[] = {
        {HotkeyConflictKind::None, "none"},
        {HotkeyConflictKind::Invalid, "invalid"},
        {HotkeyConflictKind::Registered, "registered"},
        {HotkeyConflictKind::Potential, "potential"},
        {HotkeyConflictKind::Reserved, "reserved"},
        {HotkeyConflictKind::Unavailable, "unavailable"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(name(kind), text);
}

}  // namespace
}  // namespace ostrelle::hotkey
