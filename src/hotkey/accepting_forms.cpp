/*
 * Reads hotkey settings and bindings, from configuration values or command arguments, in several
 * accepted shapes and reduces them to one. The work has two stages: the read functions check types
 * and fill Repr structs that keep track of what was absent, then the normalize functions choose
 * between alternatives and fill in defaults. Wrong types therefore surface in the first stage,
 * while a key code without a name shows up only in the second, as a missing binding. Command
 * arguments are first turned from JSON into the same Value type, so both routes share the readers.
 */
#include "hotkey/accepting_forms.h"

// GCC 12 with sanitizers at -O1 reports moves of the trigger variant's optional strings as possibly
// uninitialised; every path here initialises them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>

#include <algorithm>

#include "config/json_value.h"
#include "hotkey/key_codes.h"

namespace ostrelle::hotkey {

using config::Field;
using config::into;
using config::Read;
using config::ReadStatus;
using config::RecordShape;
using config::Value;

namespace {

// The order matters: read_trigger_type returns an index into this table, and read_trigger_fields
// takes 0 as the keyboard.
constexpr std::string_view kTriggerTypes[] = {"keyboard", "mouse"};

Read<HotkeyModifiers> read_modifiers(const Value& value) {
    std::optional<bool> ctrl, shift, alt, meta;
    const RecordShape shape{"struct HotkeyModifiers", true};
    auto status = config::read_record(value, shape,
                                      {
                                          Field{"ctrl", into(ctrl, config::read_bool)},
                                          Field{"shift", into(shift, config::read_bool)},
                                          Field{"alt", into(alt, config::read_bool)},
                                          Field{"meta", into(meta, config::read_bool)},
                                      });
    if (!status) return tl::unexpected(status.error());
    // A modifier that is not given counts as not required.
    return HotkeyModifiers{ctrl.value_or(false), shift.value_or(false), alt.value_or(false), meta.value_or(false)};
}

Read<MouseButton> read_button(const Value& value) {
    return config::read_enum<MouseButton>(value, kMouseButtonNames);
}
Read<HotkeyMode> read_mode(const Value& value) {
    return config::read_enum<HotkeyMode>(value, kHotkeyModeNames);
}

// The variant name under "type" (or first in the array shape).
Read<std::size_t> read_trigger_type(const Value& value) {
    if (value.kind != Value::Kind::String) return config::invalid_type(value, "variant identifier");
    return config::read_name(value, kTriggerTypes);
}

// A trigger's fields once its variant is known; `fields` is the table, or the array after the tag.
Read<HotkeyTriggerRepr> read_trigger_fields(std::size_t variant, const Value& fields) {
    // Any index other than 0 falls through to the mouse, so a further trigger type needs its own
    // branch here.
    if (variant == 0) {
        // None of the three fields is demanded at this point. A keyboard trigger without a usable
        // key still reads, and normalize_binding is what turns it down.
        KeyboardTriggerRepr key;
        auto status = config::read_record(fields, RecordShape{"struct variant HotkeyTriggerRepr::Keyboard", true},
                                          {
                                              Field{"code", into(key.code, config::read_string), true},
                                              Field{"vk_code", into(key.vk_code, config::read_u32), true},
                                              Field{"mac_key_code", into(key.mac_key_code, config::read_u16), true},
                                          });
        if (!status) return tl::unexpected(status.error());
        return HotkeyTriggerRepr{std::move(key)};
    }
    MouseTrigger mouse;
    // MouseTrigger has no state for "no button given", so a separate flag records whether the
    // field was seen.
    bool has_button = false;
    const auto take_button = [&](const Value& item) -> ReadStatus {
        auto button = read_button(item);
        if (!button) return tl::unexpected(std::move(button.error()));
        mouse.button = *button;
        has_button = true;
        return {};
    };
    auto status = config::read_record(fields, RecordShape{"struct variant HotkeyTriggerRepr::Mouse", true},
                                      {Field{"button", take_button}});
    if (!status) return tl::unexpected(status.error());
    if (!has_button) return config::missing_field("button", fields.span);
    return HotkeyTriggerRepr{mouse};
}

Read<HotkeyTriggerRepr> read_trigger_repr(const Value& value) {
    if (value.kind == Value::Kind::Table) {
        const Value* tag = value.find("type");
        if (tag == nullptr) return config::missing_field("type", value.span);
        auto variant = read_trigger_type(*tag);
        if (!variant) return tl::unexpected(variant.error());
        // The table is passed on whole, with its "type" key still in it; only the array shape has
        // the tag removed.
        return read_trigger_fields(*variant, value);
    }
    if (value.kind == Value::Kind::Array) {
        // Must come before the call to front(), which is undefined on an empty array.
        if (value.items.empty()) {
            return config::refuse("invalid length 0, expected internally tagged enum HotkeyTriggerRepr", value.span);
        }
        auto variant = read_trigger_type(value.items.front());
        if (!variant) return tl::unexpected(variant.error());
        // Works on a copy because the input is const. Erasing the tag moves the variant's own
        // fields to the front, so ["mouse", button] leaves just the button. The copy keeps the
        // span of the whole trigger, which is where a missing button is then reported.
        Value rest = value;
        rest.items.erase(rest.items.begin());
        return read_trigger_fields(*variant, rest);
    }
    return config::invalid_type(value, "internally tagged enum HotkeyTriggerRepr");
}

}  // namespace

Read<HotkeyBindingRepr> read_binding_repr(const Value& value) {
    HotkeyBindingRepr repr;
    bool has_trigger = false;
    std::optional<HotkeyModifiers> modifiers;
    // Reads into the variant and notes that it did so: a default-constructed trigger looks like a
    // real one, so the check below could not tell them apart without the flag.
    const auto read_trigger = [&](const Value& item) -> ReadStatus {
        auto trigger = read_trigger_repr(item);
        if (!trigger) return tl::unexpected(std::move(trigger.error()));
        repr.trigger = std::move(*trigger);
        has_trigger = true;
        return {};
    };
    auto status = config::read_record(value, RecordShape{"struct HotkeyBindingRepr", true},
                                      {
                                          Field{"trigger", read_trigger},
                                          Field{"modifiers", into(modifiers, read_modifiers)},
                                          Field{"mac_key_code", into(repr.mac_key_code, config::read_u16), true},
                                      });
    if (!status) return tl::unexpected(status.error());
    if (!has_trigger) return config::missing_field("trigger", value.span);
    repr.modifiers = modifiers.value_or(HotkeyModifiers{});
    return repr;
}

// Accepts two ways of naming the key side by side: a nested binding, or a flat vk_code with ctrl,
// shift and alt. Both are kept as read, and normalize_settings decides which one counts.
Read<HotkeySettingsRepr> read_settings_repr(const Value& value) {
    HotkeySettingsRepr repr;
    auto status =
        config::read_record(value, RecordShape{"struct HotkeySettingsRepr", true},
                            {
                                Field{"enabled", into(repr.enabled, config::read_bool), true},
                                Field{"mode", into(repr.mode, read_mode), true},
                                Field{"binding", into(repr.binding, read_binding_repr), true},
                                Field{"release_delay_ms", into(repr.release_delay_ms, config::read_u32), true},
                                Field{"suppress_input", into(repr.suppress_input, config::read_bool), true},
                                Field{"sound_feedback", into(repr.sound_feedback, config::read_bool), true},
                                Field{"vk_code", into(repr.vk_code, config::read_u32), true},
                                Field{"ctrl", into(repr.ctrl, config::read_bool), true},
                                Field{"shift", into(repr.shift, config::read_bool), true},
                                Field{"alt", into(repr.alt, config::read_bool), true},
                            });
    if (!status) return tl::unexpected(status.error());
    return repr;
}

// Reduces a trigger to a binding, or to nothing when no key can be named. A mouse trigger passes
// straight through with its modifiers, and a mac_key_code beside it is ignored.
std::optional<HotkeyBinding> normalize_binding(const HotkeyBindingRepr& repr) {
    if (const auto* mouse = std::get_if<MouseTrigger>(&repr.trigger)) {
        return HotkeyBinding{*mouse, repr.modifiers};
    }
    const auto& key = std::get<KeyboardTriggerRepr>(repr.trigger);
    // A textual code wins over any numeric ones, which are then not looked at.
    if (key.code) return HotkeyBinding{KeyboardTrigger{*key.code}, repr.modifiers};
    // The binding's own mac_key_code takes precedence over the one inside the trigger.
    auto name = legacy_key_code_to_code(key.vk_code, repr.mac_key_code ? repr.mac_key_code : key.mac_key_code);
    if (!name) return std::nullopt;
    return HotkeyBinding{KeyboardTrigger{std::move(*name)}, repr.modifiers};
}

// Does not fail: whatever cannot be used becomes a default or an absent binding. That differs from
// hotkey_binding_from_arg, which refuses a binding without a usable key.
HotkeySettings normalize_settings(const HotkeySettingsRepr& repr) {
    std::optional<HotkeyBinding> flat;
    if (repr.vk_code) {
        if (auto name = legacy_key_code_to_code(repr.vk_code, std::nullopt)) {
            // The flat form has no field for meta, so it is false here.
            flat = HotkeyBinding{KeyboardTrigger{std::move(*name)},
                                 HotkeyModifiers{repr.ctrl.value_or(false), repr.shift.value_or(false),
                                                 repr.alt.value_or(false), false}};
        }
    }
    HotkeySettings settings;
    settings.binding = repr.binding ? normalize_binding(*repr.binding) : std::nullopt;
    // The flat key is a fallback both when no nested binding was given and when the nested one
    // could not be normalized.
    if (!settings.binding) settings.binding = std::move(flat);
    // Settings without a binding come out disabled even if the input says enabled. With a binding,
    // leaving the field out means enabled, so a lone vk_code that can be named is enough to switch
    // the hotkey on.
    settings.enabled = settings.binding.has_value() && repr.enabled.value_or(true);
    settings.mode = repr.mode.value_or(HotkeyMode::ToggleMute);
    // Too long a delay is lowered to the limit without an error.
    settings.release_delay_ms = std::min(repr.release_delay_ms.value_or(kDefaultReleaseDelayMs), kMaxReleaseDelayMs);
    settings.suppress_input = repr.suppress_input.value_or(false);
    settings.sound_feedback = repr.sound_feedback.value_or(false);
    return settings;
}

Read<HotkeySettings> deserialize_hotkey_settings_repr(const Value& value) {
    // map applies the second stage only to a successful read; an error passes through unchanged.
    return read_settings_repr(value).map(normalize_settings);
}

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The argument's value, or the command's refusal when the key is missing.
tl::expected<Value, std::string> argument(const nlohmann::ordered_json& args, std::string_view key,
                                          std::string_view command) {
    // Arguments that are not an object are reported in the same way as a missing key.
    if (args.is_object()) {
        const auto found = args.find(std::string(key));
        if (found != args.end()) {
            auto value = config::value_from_json(*found);
            // A value that cannot be converted is reported under the argument's name, with the
            // converter's message as the reason.
            if (!value) return tl::unexpected(invalid_args(key, command, value.error().message));
            return std::move(*value);
        }
    }
    // The reason repeats the command and key inside the outer text. For the key "settings" and a
    // command named c it reads: invalid args `settings` for command `c`: command c missing
    // required key settings.
    return tl::unexpected(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace

tl::expected<HotkeySettings, std::string> hotkey_settings_from_arg(const nlohmann::ordered_json& args,
                                                                   std::string_view command) {
    constexpr std::string_view kKey = "settings";
    auto value = argument(args, kKey, command);
    if (!value) return tl::unexpected(std::move(value.error()));
    auto repr = read_settings_repr(*value);
    if (!repr) return tl::unexpected(invalid_args(kKey, command, repr.error().message));
    // Only a missing argument or a failed read is refused; settings with no usable key are
    // returned disabled and without a binding.
    return normalize_settings(*repr);
}

tl::expected<HotkeyBinding, std::string> hotkey_binding_from_arg(const nlohmann::ordered_json& args,
                                                                 std::string_view command) {
    constexpr std::string_view kKey = "binding";
    auto value = argument(args, kKey, command);
    if (!value) return tl::unexpected(std::move(value.error()));
    auto repr = read_binding_repr(*value);
    if (!repr) return tl::unexpected(invalid_args(kKey, command, repr.error().message));
    auto binding = normalize_binding(*repr);
    // A binding that reads well can still name no key, for example a keyboard trigger with no code
    // at all. There is nothing sensible to return then, so it becomes an argument error.
    if (!binding) return tl::unexpected(invalid_args(kKey, command, kMissingKeyCode));
    return std::move(*binding);
}

}  // namespace ostrelle::hotkey
