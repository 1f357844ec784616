// The wider forms in which shortcut records arrive, from the settings file's `hotkey` table and from
// command arguments alike, and their normalisation into the canonical records. Older layouts (a
// flat Windows vk_code with modifiers beside it; keyboard triggers carrying only a numeric Windows or
// macOS key code) are read here and never written.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "config/value.h"
#include "config/value_read.h"
#include "hotkey/binding.h"

namespace ostrelle::hotkey {

struct KeyboardTriggerRepr {
    std::optional<std::string> code;
    std::optional<std::uint32_t> vk_code;
    std::optional<std::uint16_t> mac_key_code;
};

using HotkeyTriggerRepr = std::variant<KeyboardTriggerRepr, MouseTrigger>;

struct HotkeyBindingRepr {
    HotkeyTriggerRepr trigger;
    HotkeyModifiers modifiers;
    std::optional<std::uint16_t> mac_key_code;
};

struct HotkeySettingsRepr {
    std::optional<bool> enabled;
    std::optional<HotkeyMode> mode;
    std::optional<HotkeyBindingRepr> binding;
    std::optional<std::uint32_t> release_delay_ms;
    std::optional<bool> suppress_input;
    std::optional<bool> sound_feedback;
    std::optional<std::uint32_t> vk_code;
    std::optional<bool> ctrl;
    std::optional<bool> shift;
    std::optional<bool> alt;
};

inline constexpr std::string_view kMissingKeyCode = "keyboard binding is missing its physical key code";

// Readers of the accepting forms: a table or object with the record's keys in any order, or (for
// hotkey records) an array of its values in field order. A JSON null stands for a missing optional
// value.
config::Read<HotkeySettingsRepr> read_settings_repr(const config::Value& value);
config::Read<HotkeyBindingRepr> read_binding_repr(const config::Value& value);

// The binding a repr names, or none when a keyboard trigger yields no key name.
std::optional<HotkeyBinding> normalize_binding(const HotkeyBindingRepr& repr);
// Never fails: a binding that cannot be formed is absent, and the settings are then disabled.
HotkeySettings normalize_settings(const HotkeySettingsRepr& repr);

// The `hotkey` table of the settings file, read and normalised.
config::Read<HotkeySettings> deserialize_hotkey_settings_repr(const config::Value& value);

// Command arguments. The error is the text the command replies with:
// "invalid args `<key>` for command `<command>`: <reason>".
tl::expected<HotkeySettings, std::string> hotkey_settings_from_arg(const nlohmann::ordered_json& args,
                                                                   std::string_view command);
tl::expected<HotkeyBinding, std::string> hotkey_binding_from_arg(const nlohmann::ordered_json& args,
                                                                 std::string_view command);

}  // namespace ostrelle::hotkey
