// The tray icon "main-tray" and its status menu: a picture, tooltip and three items derived anew
// from driver presence, mute and microphone use every time something changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mute_control/mute_control.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/shell/shell.h"
#include "state/window_operations.h"

namespace ostrelle::tray {

inline constexpr std::string_view kLogTarget = "ostrelle::tray";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view status_menu_title = "Ostrelle";
inline constexpr std::string_view kOpenItemId = "open";
inline constexpr std::string_view kMuteToggleItemId = "mute_toggle";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kThemeKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr std::string_view kThemeValueName = "SystemUsesLightTheme";

enum class TrayIconState : std::uint8_t { Idle = 0, Processing = 1, Muted = 2, NeedsSetup = 3 };
// "Idle", "Processing", "Muted", "NeedsSetup".
std::string_view state_name(TrayIconState state);

struct StatusMenuView {
    std::string_view status_text;
    std::string_view mute_label;
    TrayIconState icon = TrayIconState::Idle;
    bool mute_enabled = true;
    friend bool operator==(const StatusMenuView&, const StatusMenuView&) = default;
};

StatusMenuView derive_status_menu_view(bool driver_installed, bool muted, bool mic_in_use);
// "Ostrelle (<status>)".
std::string status_tooltip(const StatusMenuView& view);
platform::shell::Menu build_status_menu_items(const StatusMenuView& view);

enum class StatusMenuAction { Open, ToggleMute, Quit };

// Routing of tray-menu ids and tray events; empty for everything the tray ignores.
std::optional<StatusMenuAction> action_for_menu_id(std::string_view id);
std::optional<StatusMenuAction> action_for_tray_event(const platform::shell::TrayEvent& event);

// True only when the taskbar theme value reads as a non-zero REG_DWORD.
bool taskbar_uses_light_theme(platform::Registry& registry);

// The embedded PNG of a state in the light or dark set.
std::span<const std::uint8_t> tray_icon_png(TrayIconState state, bool light);

// Decodes PNG bytes to 8-bit RGBA. Errors: "Failed to read PNG header", "Failed to decode PNG frame".
platform::shell::ShellResult<platform::shell::RgbaImage> decode_tray_icon_png(std::span<const std::uint8_t> png);

// Reads the theme afresh and decodes the state's picture. The pictures are part of the program, so
// a decoding failure means a broken build and ends the process.
platform::shell::RgbaImage tray_icon_for_theme(platform::Registry& registry, TrayIconState state);
platform::shell::ShellStatus tray_icon_for_state(platform::shell::Tray& tray, platform::Registry& registry,
                                                 TrayIconState state);

// What the tray reads and asks for. Built from `AppStateInner` and the `platform::Platform` in the
// shell's state store.
struct StatusMenuState {
    platform::Platform& platform;
    const std::atomic<bool>& muted;
    const std::atomic<bool>& mic_in_use;
    // apply_mute with the toggle action, the tray as source and persistence on.
    std::function<mute_control::MuteResult()> toggle_mute;
    state::RestoreOperations open;
};

// Needs `AppStateInner` and `platform::Platform` in the shell's state store; Open runs `open`.
platform::shell::ShellStatus create_status_menu(platform::shell::App& app, state::RestoreOperations open);
platform::shell::ShellStatus create_status_menu(platform::shell::App& app, const StatusMenuState& state);
// From any thread; the shell applies the changes on its event-loop thread. Failures are logged.
void refresh_status_menu(platform::shell::App& app, bool muted);
void refresh_status_menu(platform::shell::App& app, bool muted, const StatusMenuState& state);
// On the event-loop thread.
void handle_status_menu_event(platform::shell::App& app, StatusMenuAction action, const StatusMenuState& state);

}  // namespace ostrelle::tray
