/*
 * Turns a device choice and a widget position into log text, and carries the theme to and from
 * JSON by its name.
 */
#include "config/app_config.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "config/json_value.h"
#include "config/value_read.h"

namespace ostrelle::config {

std::string to_log_text(const DeviceSelection& selection) {
    switch (selection.kind) {
        case DeviceSelection::Kind::None:
            return "None";
        case DeviceSelection::Kind::Default:
            return "Default";
        case DeviceSelection::Kind::Specific:
            // The id can be any text, so it is quoted before it joins the line.
            return "Specific(" + base::quote_text(selection.id) + ")";
    }
    return {};
}

std::string to_log_text(const std::optional<WidgetPosition>& position) {
    if (!position) return "None";
    return fmt::format("Some(WidgetPosition {{ x: {}, y: {} }})", position->x, position->y);
}

nlohmann::ordered_json to_json(ThemePreference theme) {
    return std::string(name(theme));
}

// Uses the settings file's read_enum and name table, so both sources accept the same names. A
// failure keeps only its message.
tl::expected<ThemePreference, std::string> parse_theme_preference(const nlohmann::ordered_json& preference) {
    auto value = value_from_json(preference);
    if (!value) return tl::unexpected(std::move(value.error().message));
    auto theme = read_enum<ThemePreference>(*value, kThemeNames);
    if (!theme) return tl::unexpected(std::move(theme.error().message));
    return *theme;
}

}  // namespace ostrelle::config
