/*
 * Renders the shortcut records in two shapes, insertion-ordered JSON and brace-style log text.
 * Both nest alike: settings call the binding's form and the binding calls its trigger's, so a
 * change to an inner form shows in the outer ones. The functions only read their argument and
 * share no state. JSON takes its enum spellings from name(), the log forms spell out their own, so
 * a new enumerator needs both.
 */
#include "hotkey/binding.h"

#include <fmt/format.h>

namespace ostrelle::hotkey {

using nlohmann::ordered_json;

ordered_json to_json(const HotkeyModifiers& modifiers) {
    ordered_json json = ordered_json::object();
    json["ctrl"] = modifiers.ctrl;
    json["shift"] = modifiers.shift;
    json["alt"] = modifiers.alt;
    json["meta"] = modifiers.meta;
    return json;
}

ordered_json to_json(const HotkeyTrigger& trigger) {
    ordered_json json = ordered_json::object();
    // With two alternatives, a failed get_if leaves the mouse trigger for std::get; `type` tells a
    // reader whether `code` or `button` follows.
    if (const auto* key = std::get_if<KeyboardTrigger>(&trigger)) {
        json["type"] = "keyboard";
        json["code"] = key->code;
    } else {
        json["type"] = "mouse";
        json["button"] = name(std::get<MouseTrigger>(trigger).button);
    }
    return json;
}

ordered_json to_json(const HotkeyBinding& binding) {
    ordered_json json = ordered_json::object();
    json["trigger"] = to_json(binding.trigger);
    json["modifiers"] = to_json(binding.modifiers);
    return json;
}

ordered_json to_json(const HotkeySettings& settings) {
    ordered_json json = ordered_json::object();
    json["enabled"] = settings.enabled;
    json["mode"] = name(settings.mode);
    // The key is written even without a binding, so the object's set of keys stays the same.
    json["binding"] = settings.binding ? to_json(*settings.binding) : ordered_json(nullptr);
    json["release_delay_ms"] = settings.release_delay_ms;
    json["suppress_input"] = settings.suppress_input;
    json["sound_feedback"] = settings.sound_feedback;
    return json;
}

std::string debug_form(HotkeyMode mode) {
    switch (mode) {
        case HotkeyMode::ToggleMute:
            return "ToggleMute";
        case HotkeyMode::PushToTalk:
            return "PushToTalk";
        case HotkeyMode::PushToMute:
            return "PushToMute";
    }
    // Reached only by a value outside the three enumerators, such as a cast 3.
    return "ToggleMute";
}

std::string debug_form(const HotkeyTrigger& trigger) {
    if (const auto* key = std::get_if<KeyboardTrigger>(&trigger)) {
        // dump() adds the quotes and escapes, so a quote inside the code cannot end the text
        // early; it throws on invalid UTF-8.
        return fmt::format("Keyboard {{ code: {} }}", nlohmann::json(key->code).dump());
    }
    // Indexed by the enumerator's number, so the order must follow MouseButton: X2 is 2 and picks
    // the third entry.
    constexpr std::string_view kButtons[] = {"Middle", "X1", "X2"};
    return fmt::format("Mouse {{ button: {} }}",
                       kButtons[static_cast<std::size_t>(std::get<MouseTrigger>(trigger).button)]);
}

std::string debug_form(const HotkeyBinding& binding) {
    const HotkeyModifiers& m = binding.modifiers;
    // Doubled braces print as single ones; each plain pair takes the next argument.
    return fmt::format(
        "HotkeyBinding {{ trigger: {}, modifiers: HotkeyModifiers {{ ctrl: {}, shift: {}, alt: {}, meta: {} }} }}",
        debug_form(binding.trigger), m.ctrl, m.shift, m.alt, m.meta);
}

std::string debug_form(const HotkeySettings& settings) {
    return fmt::format(
        "HotkeySettings {{ enabled: {}, mode: {}, binding: {}, release_delay_ms: {}, suppress_input: {}, "
        "sound_feedback: {} }}",
        settings.enabled, debug_form(settings.mode), settings.binding ? debug_form(*settings.binding) : "none",
        settings.release_delay_ms, settings.suppress_input, settings.sound_feedback);
}

}  // namespace ostrelle::hotkey
