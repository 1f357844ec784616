// The settings record `AppConfig` kept in config.toml, with its nested records and enumerations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "hotkey/binding.h"

namespace ostrelle::config {

// The chosen input device. Outside the settings file it travels as a device id string.
struct DeviceSelection {
    enum class Kind : std::uint8_t { None = 0, Default = 1, Specific = 2 };

    Kind kind = Kind::Default;
    std::string id;  // Specific only; any text, empty included

    static DeviceSelection none() { return {Kind::None, {}}; }
    static DeviceSelection default_input() { return {Kind::Default, {}}; }
    static DeviceSelection specific(std::string id) { return {Kind::Specific, std::move(id)}; }
    friend bool operator==(const DeviceSelection&, const DeviceSelection&) = default;
};

inline constexpr std::string_view kDeviceSelectionNames[] = {"None", "Default", "Specific"};

enum class ThemePreference : std::uint8_t { System = 0, Light = 1, Dark = 2 };
inline constexpr std::string_view kThemeNames[] = {"system", "light", "dark"};
inline std::string_view name(ThemePreference theme) {
    return kThemeNames[static_cast<std::size_t>(theme)];
}

struct WidgetPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const WidgetPosition&, const WidgetPosition&) = default;
};

struct WidgetConfig {
    bool enabled = true;
    bool locked = false;
    std::optional<WidgetPosition> position;
    friend bool operator==(const WidgetConfig&, const WidgetConfig&) = default;
};

enum class OnboardingResult : std::uint8_t { Completed = 0, Dismissed = 1 };
inline constexpr std::string_view kOnboardingResultNames[] = {"completed", "dismissed"};
inline std::string_view name(OnboardingResult result) {
    return kOnboardingResultNames[static_cast<std::size_t>(result)];
}

inline constexpr std::uint32_t kOnboardingVersion = 1;

struct OnboardingConfig {
    std::optional<std::uint32_t> version_seen;
    std::optional<OnboardingResult> result;
    std::optional<std::string> exited_at;  // RFC 3339 UTC text; never parsed

    // The user has left the current onboarding in some way.
    bool finished() const { return version_seen == kOnboardingVersion && result.has_value(); }
    friend bool operator==(const OnboardingConfig&, const OnboardingConfig&) = default;
};

// Field order is the order of the keys in the file. The store keeps values as read; consumers bound
// their own (gate threshold and release, the driver buffer target).
struct AppConfig {
    DeviceSelection selected_device;
    bool muted = false;
    bool nc_enabled = true;
    bool vad_enabled = false;
    bool vad_gate_enabled = true;
    float vad_gate_threshold = 0.5f;
    std::uint32_t vad_gate_release_ms = 300;
    std::uint32_t driver_buffer_target_frames = 480;
    float software_output_level_percent = 100.0f;
    hotkey::HotkeySettings hotkey;
    bool start_on_boot = false;
    std::optional<std::string> autostart_reconciliation_version;
    bool start_minimized = false;
    bool tray_notified = false;
    ThemePreference theme = ThemePreference::System;
    WidgetConfig widget;
    OnboardingConfig onboarding;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Log-line forms: None, Default, Specific("id"); None or Some(WidgetPosition { x: 10, y: -20 }).
std::string to_log_text(const DeviceSelection& selection);
std::string to_log_text(const std::optional<WidgetPosition>& position);

// The theme as the pages receive it: a JSON string.
nlohmann::ordered_json to_json(ThemePreference theme);

// The `preference` argument of set_theme_preference. The error is the reason, which the command
// layer wraps in its invalid-argument text.
tl::expected<ThemePreference, std::string> parse_theme_preference(const nlohmann::ordered_json& preference);

}  // namespace ostrelle::config
