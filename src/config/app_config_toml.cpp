/*
 * Converts the settings record to TOML text and back. Reading parses the text into a tree of Value
 * nodes and walks it with a reader for each nested record; fields land in optionals first, so an
 * absent key can be told from one that was set. A failed read travels up with the span it
 * concerns, and the text overload frames it against the source. Writing checks the strings first,
 * then emits the top-level keys ahead of the tables, because in TOML a key belongs to the last
 * header above it.
 */
#include "config/app_config_toml.h"

#include <fmt/format.h>

#include "base/utf.h"
#include "config/toml_document.h"
#include "config/toml_screen.h"
#include "config/toml_writer.h"
#include "hotkey/accepting_forms.h"

namespace ostrelle::config {

namespace {

constexpr std::string_view kDeviceSelectionExpectation = "adjacently tagged enum DeviceSelection";

// The device id (Specific) or its absence (None, Default) under "value".
Read<DeviceSelection> device_selection_content(std::size_t variant, const Value* content, SourceSpan span) {
    // The cast relies on kDeviceSelectionNames listing the names in the order of Kind's values:
    // "Specific" is at index 2 and Kind::Specific is 2.
    const auto kind = static_cast<DeviceSelection::Kind>(variant);
    if (kind == DeviceSelection::Kind::Specific) {
        // Null means the table had no "value" key. The array form cannot get here with null, as it
        // passes its second item.
        if (content == nullptr) return missing_field("value", span);
        auto id = read_string(*content);
        if (!id) return tl::unexpected(id.error());
        return DeviceSelection::specific(std::move(*id));
    }
    // Presence alone is refused, whatever the content: type "Default" beside an empty "value"
    // string still fails.
    if (content != nullptr) {
        return invalid_type(*content, fmt::format("unit variant DeviceSelection::{}", kDeviceSelectionNames[variant]));
    }
    return DeviceSelection{kind, {}};
}

// Accepts a table, { type = "Specific", value = "mic" }, or a two-item array, ["Specific", "mic"].
// The array form can succeed only for Specific: it must have a second item, and None and Default
// refuse any content.
Read<DeviceSelection> read_device_selection(const Value& value) {
    if (value.kind == Value::Kind::Table) {
        // "value" may stand before "type"; it is judged once the variant is known.
        const Value* tag = value.find("type");
        if (tag == nullptr) return missing_field("type", value.span);
        if (tag->kind == Value::Kind::Table) return invalid_type(*tag, "variant identifier");
        auto variant = read_name(*tag, kDeviceSelectionNames);
        if (!variant) return tl::unexpected(variant.error());
        return device_selection_content(*variant, value.find("value"), value.span);
    }
    if (value.kind == Value::Kind::Array) {
        // The length must be exact, so ["Default"] fails here with length 1 before its name is
        // looked at.
        if (value.items.size() != 2) {
            return refuse(
                fmt::format("invalid length {}, expected {}", value.items.size(), kDeviceSelectionExpectation),
                value.span);
        }
        const Value& tag = value.items[0];
        if (tag.kind != Value::Kind::String) return invalid_type(tag, "variant identifier");
        auto variant = read_name(tag, kDeviceSelectionNames);
        if (!variant) return tl::unexpected(variant.error());
        return device_selection_content(*variant, &value.items[1], value.span);
    }
    // A date-time reads as a table that holds no "type".
    if (value.kind == Value::Kind::DateTime) return missing_field("type", value.span);
    return invalid_type(value, kDeviceSelectionExpectation);
}

// Both coordinates are required. They are gathered in optionals so that a missing one is an error
// and does not quietly become WidgetPosition's 0: { x = 10 } fails on y, and a table with neither
// fails on x.
Read<WidgetPosition> read_widget_position(const Value& value) {
    std::optional<std::int32_t> x, y;
    auto status = read_record(value, RecordShape{"struct WidgetPosition"},
                              {Field{"x", into(x, read_i32)}, Field{"y", into(y, read_i32)}});
    if (!status) return tl::unexpected(status.error());
    if (!x) return missing_field("x", value.span);
    if (!y) return missing_field("y", value.span);
    return WidgetPosition{*x, *y};
}

Read<WidgetConfig> read_widget(const Value& value) {
    std::optional<bool> enabled, locked;
    std::optional<WidgetPosition> position;
    auto status = read_record(value, RecordShape{"struct WidgetConfig"},
                              {
                                  Field{"enabled", into(enabled, read_bool)},
                                  Field{"locked", into(locked, read_bool)},
                                  Field{"position", into(position, read_widget_position)},
                              });
    if (!status) return tl::unexpected(status.error());
    // These fallbacks repeat the initializers of WidgetConfig and must change together with them.
    // An absent position stays unset.
    return WidgetConfig{enabled.value_or(true), locked.value_or(false), position};
}

// Binds the name table so that the reader takes the value alone, like the other readers handed to
// into.
Read<OnboardingResult> read_onboarding_result(const Value& value) {
    return read_enum<OnboardingResult>(value, kOnboardingResultNames);
}

// Fills the record directly, because its three fields are optional in the record too. An absent
// key needs no fallback: it stays unset, and without version_seen or result finished() is false.
Read<OnboardingConfig> read_onboarding(const Value& value) {
    OnboardingConfig onboarding;
    auto status = read_record(value, RecordShape{"struct OnboardingConfig"},
                              {
                                  Field{"version_seen", into(onboarding.version_seen, read_u32)},
                                  Field{"result", into(onboarding.result, read_onboarding_result)},
                                  Field{"exited_at", into(onboarding.exited_at, read_string)},
                              });
    if (!status) return tl::unexpected(status.error());
    return onboarding;
}

Read<ThemePreference> read_theme(const Value& value) {
    return read_enum<ThemePreference>(value, kThemeNames);
}

}  // namespace

// Only selected_device and muted must be present; the other keys may be absent and then take the
// defaults of AppConfig. Numbers are taken as read, with no range check here.
Read<AppConfig> read_app_config(const Value& document) {
    std::optional<DeviceSelection> selected_device;
    std::optional<bool> muted, nc_enabled, vad_enabled, vad_gate_enabled, start_on_boot, start_minimized, tray_notified;
    std::optional<float> vad_gate_threshold, software_output_level_percent;
    std::optional<std::uint32_t> vad_gate_release_ms, driver_buffer_target_frames;
    std::optional<hotkey::HotkeySettings> hotkey;
    std::optional<std::string> autostart_reconciliation_version;
    std::optional<ThemePreference> theme;
    std::optional<WidgetConfig> widget;
    std::optional<OnboardingConfig> onboarding;

    auto status =
        read_record(document, RecordShape{"struct AppConfig"},
                    {
                        Field{"selected_device", into(selected_device, read_device_selection)},
                        Field{"muted", into(muted, read_bool)},
                        Field{"nc_enabled", into(nc_enabled, read_bool)},
                        Field{"vad_enabled", into(vad_enabled, read_bool)},
                        Field{"vad_gate_enabled", into(vad_gate_enabled, read_bool)},
                        Field{"vad_gate_threshold", into(vad_gate_threshold, read_f32)},
                        Field{"vad_gate_release_ms", into(vad_gate_release_ms, read_u32)},
                        Field{"driver_buffer_target_frames", into(driver_buffer_target_frames, read_u32)},
                        Field{"software_output_level_percent", into(software_output_level_percent, read_f32)},
                        Field{"hotkey", into(hotkey, hotkey::deserialize_hotkey_settings_repr)},
                        Field{"start_on_boot", into(start_on_boot, read_bool)},
                        Field{"autostart_reconciliation_version", into(autostart_reconciliation_version, read_string)},
                        Field{"start_minimized", into(start_minimized, read_bool)},
                        Field{"tray_notified", into(tray_notified, read_bool)},
                        Field{"theme", into(theme, read_theme)},
                        Field{"widget", into(widget, read_widget)},
                        Field{"onboarding", into(onboarding, read_onboarding)},
                    });
    // A value that cannot be read is reported ahead of a missing key: a file with an unknown theme
    // name and no muted key fails on the theme.
    if (!status) return tl::unexpected(status.error());
    // An absent key has no place of its own, so the error points at the whole document.
    if (!selected_device) return missing_field("selected_device", document.span);
    if (!muted) return missing_field("muted", document.span);

    // Fallbacks come from a default-constructed record, which leaves the initializers in AppConfig
    // as the one place to change a top-level default. A vad_gate_release_ms left out of the file
    // becomes 300 this way.
    const AppConfig defaults;
    AppConfig config;
    config.selected_device = std::move(*selected_device);
    config.muted = *muted;
    config.nc_enabled = nc_enabled.value_or(defaults.nc_enabled);
    config.vad_enabled = vad_enabled.value_or(defaults.vad_enabled);
    config.vad_gate_enabled = vad_gate_enabled.value_or(defaults.vad_gate_enabled);
    config.vad_gate_threshold = vad_gate_threshold.value_or(defaults.vad_gate_threshold);
    config.vad_gate_release_ms = vad_gate_release_ms.value_or(defaults.vad_gate_release_ms);
    config.driver_buffer_target_frames = driver_buffer_target_frames.value_or(defaults.driver_buffer_target_frames);
    config.software_output_level_percent =
        software_output_level_percent.value_or(defaults.software_output_level_percent);
    config.hotkey = hotkey.value_or(defaults.hotkey);
    config.start_on_boot = start_on_boot.value_or(defaults.start_on_boot);
    // Absence is a state of its own for this field, so it is passed on without a fallback.
    config.autostart_reconciliation_version = std::move(autostart_reconciliation_version);
    config.start_minimized = start_minimized.value_or(defaults.start_minimized);
    config.tray_notified = tray_notified.value_or(defaults.tray_notified);
    config.theme = theme.value_or(defaults.theme);
    // The fallback covers a missing widget table only. One that is present but partial was already
    // completed by read_widget.
    config.widget = widget.value_or(defaults.widget);
    config.onboarding = onboarding.value_or(defaults.onboarding);
    return config;
}

// Failures come from two stages. A parse error is already text and is passed on as it is; a
// reader's error holds a message and a place, and needs the source text to be turned into one
// string.
tl::expected<AppConfig, std::string> read_app_config(std::string_view text) {
    auto document = parse_toml(text);
    if (!document) return tl::unexpected(std::move(document.error()));
    auto config = read_app_config(*document);
    // The document's places count from after the mark parse_toml dropped.
    if (!config) return tl::unexpected(frame_error(without_byte_order_mark(text), config.error()));
    return std::move(*config);
}

namespace {

// Every text the writer emits must be UTF-8 for the file to read back.
base::Status check_texts(const AppConfig& config) {
    const auto check = [](std::string_view key, std::string_view text) -> base::Status {
        if (base::validate_utf8(text).has_value()) return {};
        return base::fail(fmt::format("the value of `{}` is not valid UTF-8", key));
    };
    // Checked whatever the kind; the empty id that the none and default_input factories leave
    // passes.
    if (auto s = check("selected_device.value", config.selected_device.id); !s) return s;
    if (config.autostart_reconciliation_version) {
        if (auto s = check("autostart_reconciliation_version", *config.autostart_reconciliation_version); !s) return s;
    }
    if (config.hotkey.binding) {
        // Only a keyboard trigger carries free text. A mouse button is written through
        // hotkey::name.
        if (const auto* key = std::get_if<hotkey::KeyboardTrigger>(&config.hotkey.binding->trigger)) {
            if (auto s = check("hotkey.binding.trigger.code", key->code); !s) return s;
        }
    }
    if (config.onboarding.exited_at) {
        if (auto s = check("onboarding.exited_at", *config.onboarding.exited_at); !s) return s;
    }
    return {};
}

// The plain hotkey keys must come before the sub-table headers, or they would be read as part of
// the trigger or the modifiers. Without a binding both sub-tables are left out, so its absence is
// stored as missing keys.
void write_hotkey(TomlWriter& out, const hotkey::HotkeySettings& settings) {
    out.table("hotkey");
    out.boolean("enabled", settings.enabled);
    out.string("mode", hotkey::name(settings.mode));
    out.unsigned32("release_delay_ms", settings.release_delay_ms);
    out.boolean("suppress_input", settings.suppress_input);
    out.boolean("sound_feedback", settings.sound_feedback);
    if (!settings.binding) return;
    // hotkey.binding holds only sub-tables, so it gets no header of its own.
    out.table("hotkey.binding.trigger");
    if (const auto* key = std::get_if<hotkey::KeyboardTrigger>(&settings.binding->trigger)) {
        out.string("type", "keyboard");
        out.string("code", key->code);
    } else {
        // Anything but a keyboard trigger is taken as a mouse trigger, and std::get throws if it
        // is not one. A third trigger type needs a branch of its own.
        out.string("type", "mouse");
        out.string("button", hotkey::name(std::get<hotkey::MouseTrigger>(settings.binding->trigger).button));
    }
    const auto& modifiers = settings.binding->modifiers;
    // This header ends the trigger table, so new trigger keys belong above it.
    out.table("hotkey.binding.modifiers");
    out.boolean("ctrl", modifiers.ctrl);
    out.boolean("shift", modifiers.shift);
    out.boolean("alt", modifiers.alt);
    out.boolean("meta", modifiers.meta);
}

}  // namespace

// The texts are checked before the first key is emitted, so a bad string gives an error and no
// partial document. The result is only text; putting it in a file is left to the caller.
base::Result<std::string> write_app_config(const AppConfig& config) {
    if (auto status = check_texts(config); !status) return tl::unexpected(status.error());
    TomlWriter out;
    out.boolean("muted", config.muted);
    out.boolean("nc_enabled", config.nc_enabled);
    out.boolean("vad_enabled", config.vad_enabled);
    out.boolean("vad_gate_enabled", config.vad_gate_enabled);
    out.float32("vad_gate_threshold", config.vad_gate_threshold);
    out.unsigned32("vad_gate_release_ms", config.vad_gate_release_ms);
    out.unsigned32("driver_buffer_target_frames", config.driver_buffer_target_frames);
    out.float32("software_output_level_percent", config.software_output_level_percent);
    out.boolean("start_on_boot", config.start_on_boot);
    // TOML has no null, so an unset value is shown by leaving the key out, which read_app_config
    // turns back into unset.
    if (config.autostart_reconciliation_version) {
        out.string("autostart_reconciliation_version", *config.autostart_reconciliation_version);
    }
    out.boolean("start_minimized", config.start_minimized);
    out.boolean("tray_notified", config.tray_notified);
    out.string("theme", name(config.theme));

    // The first header closes the top level. A plain setting added below this line would land
    // inside a table and would not be found there when the file is read.
    out.table("selected_device");
    out.string("type", kDeviceSelectionNames[static_cast<std::size_t>(config.selected_device.kind)]);
    // The reader refuses "value" beside None or Default and demands it for Specific. An empty id
    // is therefore still written, as an empty string.
    if (config.selected_device.kind == DeviceSelection::Kind::Specific) out.string("value", config.selected_device.id);

    write_hotkey(out, config.hotkey);

    out.table("widget");
    out.boolean("enabled", config.widget.enabled);
    out.boolean("locked", config.widget.locked);
    // Both coordinates go out together, since read_widget_position refuses one without the other.
    // The sub-table follows enabled and locked so that those two stay in the widget table.
    if (config.widget.position) {
        out.table("widget.position");
        out.signed32("x", config.widget.position->x);
        out.signed32("y", config.widget.position->y);
    }

    // The header is written even when none of the three values is set. Each key is left out on its
    // own, so a version can be stored without a result.
    out.table("onboarding");
    if (config.onboarding.version_seen) out.unsigned32("version_seen", *config.onboarding.version_seen);
    if (config.onboarding.result) out.string("result", name(*config.onboarding.result));
    if (config.onboarding.exited_at) out.string("exited_at", *config.onboarding.exited_at);
    return out.text();
}

}  // namespace ostrelle::config
