// The theme's JSON forms and the log-line forms of the settings records.
#include <gtest/gtest.h>

#include "config/app_config.h"

namespace ostrelle::config {
namespace {

using nlohmann::ordered_json;

// Covers both directions of the theme's JSON form, then the exact wording of each refusal, because
// callers get that text as the error.
TEST(ThemePreference, JsonFormAndArgument) {
    EXPECT_EQ(to_json(ThemePreference::Dark).dump(), "\"dark\"");
    // Each theme goes out through to_json and back through the parser, so a name changed on one
    // side alone fails here.
    for (auto theme : {ThemePreference::System, ThemePreference::Light, ThemePreference::Dark}) {
        EXPECT_EQ(parse_theme_preference(to_json(theme)), theme);
    }
    // Names are matched with their case, so "Dark" is an unknown variant, while null, true, 2 and
    // an array are refused by their type. The array holds a valid name and is still refused: it is
    // not unwrapped.
    const std::pair<ordered_json, const char*> refused[] = {
        {"Dark", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {nullptr, "invalid type: unit value, expected string or map"},
        {true, "invalid type: boolean `true`, expected string or map"},
        {2, "invalid type: integer `2`, expected string or map"},
        {ordered_json::array({"dark"}), "invalid type: sequence, expected string or map"},
    };
    for (const auto& [value, reason] : refused) {
        const auto result = parse_theme_preference(value);
        // Stops the test before error() is read on a result that holds a theme.
        ASSERT_FALSE(result.has_value()) << value.dump();
        EXPECT_EQ(result.error(), reason);
    }
}

TEST(LogText, DeviceSelectionAndWidgetPosition) {
    EXPECT_EQ(to_log_text(DeviceSelection::none()), "None");
    EXPECT_EQ(to_log_text(DeviceSelection::default_input()), "Default");
    // The name holds two quotes, a backslash and a newline, and all four come out escaped inside
    // the outer quotes, so the record stays on one log line.
    EXPECT_EQ(to_log_text(DeviceSelection::specific("Mic \"2\"\\\n")), "Specific(\"Mic \\\"2\\\"\\\\\\n\")");
    // An empty position prints as None and a set one is wrapped in Some, with the sign of -20
    // kept.
    EXPECT_EQ(to_log_text(std::optional<WidgetPosition>{}), "None");
    EXPECT_EQ(to_log_text(std::optional<WidgetPosition>{WidgetPosition{10, -20}}),
              "Some(WidgetPosition { x: 10, y: -20 })");
}

}  // namespace
}  // namespace ostrelle::config
