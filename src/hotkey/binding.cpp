#include "hotkey/binding.h"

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
    json["binding"] = settings.binding ? to_json(*settings.binding) : ordered_json(nullptr);
    json["release_delay_ms"] = settings.release_delay_ms;
    json["suppress_input"] = settings.suppress_input;
    json["sound_feedback"] = settings.sound_feedback;
    return json;
}

}  // namespace ostrelle::hotkey
