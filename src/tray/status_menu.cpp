/*
 * Turns three facts (driver installed, muted, microphone in use) into one view, and draws the tray
 * icon, tooltip and menu from that view so they agree. Creation registers handlers that map menu
 * and tray events to actions; a refresh rebuilds the view and pushes it to the existing tray. A
 * toggle from the menu goes through mute control, which comes back here for the refresh.
 */
#include "tray/status_menu.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "audio/driver.h"
#include "logging/log.h"
#include "tray/icons/tray_icons.h"

namespace ostrelle::tray {

namespace {

using platform::shell::App;
using platform::shell::ShellStatus;

template <std::size_t N>
std::span<const std::uint8_t> bytes(const std::uint8_t (&data)[N]) {
    return {data, N};
}

// Asked afresh on each call rather than read from the shared flag, so a driver added or removed
// since the last look is noticed.
bool driver_installed(platform::Platform& platform) { return audio::virtual_mic_driver_installed(platform.device_io); }

// `muted` is a parameter, not read from `state`, so a refresh shows exactly the value its caller
// announces.
StatusMenuView current_view(const StatusMenuState& state, bool muted) {
    return derive_status_menu_view(driver_installed(state.platform), muted,
                                   state.mic_in_use.load(std::memory_order_acquire));
}

}  // namespace

std::string_view state_name(TrayIconState state) {
    switch (state) {
        case TrayIconState::Idle: return "Idle";
        case TrayIconState::Processing: return "Processing";
        case TrayIconState::Muted: return "Muted";
        case TrayIconState::NeedsSetup: return "NeedsSetup";
    }
    // Reached only by a value outside the enumerators.
    return "Idle";
}

// The order of the tests is the priority. Without the driver the mute item is disabled even if
// `muted` is true; with it, muted wins over in use, so (true, true, true) gives "Muted" with the
// label "Unmute".
StatusMenuView derive_status_menu_view(bool driver_installed, bool muted, bool mic_in_use) {
    if (!driver_installed) return {"Setup required", "Mute Unavailable", TrayIconState::NeedsSetup, false};
    if (muted) return {"Muted", "Unmute", TrayIconState::Muted, true};
    if (mic_in_use) return {"Microphone in use", "Mute", TrayIconState::Processing, true};
    return {"Microphone not in use", "Mute", TrayIconState::Idle, true};
}

std::string status_tooltip(const StatusMenuView& view) {
    return fmt::format("{} ({})", status_menu_title, view.status_text);
}

// The ids given here are what action_for_menu_id matches when an item is clicked, so a new item
// needs a case there as well.
platform::shell::Menu build_status_menu_items(const StatusMenuView& view) {
    platform::shell::Menu menu;
    menu.items.push_back({std::string(kOpenItemId), "Open", true, std::nullopt});
    menu.items.push_back({std::string(kMuteToggleItemId), std::string(view.mute_label), view.mute_enabled, std::nullopt});
    menu.items.push_back({std::string(kQuitItemId), "Quit", true, std::nullopt});
    return menu;
}

std::optional<StatusMenuAction> action_for_menu_id(std::string_view id) {
    if (id == kOpenItemId) return StatusMenuAction::Open;
    if (id == kMuteToggleItemId) return StatusMenuAction::ToggleMute;
    if (id == kQuitItemId) return StatusMenuAction::Quit;
    // An unknown id gives no action, and the menu handler then does nothing.
    return std::nullopt;
}

// Single clicks and other buttons give no action here; only a left double-click opens the window.
std::optional<StatusMenuAction> action_for_tray_event(const platform::shell::TrayEvent& event) {
    if (event.kind == platform::shell::TrayEventKind::DoubleClick && event.button == platform::shell::MouseButton::Left) {
        return StatusMenuAction::Open;
    }
    return std::nullopt;
}

// Any failure to read the setting counts as a dark taskbar, so the dark icon set is the fallback.
bool taskbar_uses_light_theme(platform::Registry& registry) {
    auto key = registry.open_key(platform::RegistryRoot::CurrentUser, kThemeKeyPath, platform::RegistryRead);
    if (!key) return false;
    auto value = (*key)->query_value(kThemeValueName);
    // Only a REG_DWORD that fits the 4-byte buffer counts.
    if (!value || value->type != platform::RegistryType::Dword || value->data.size() != 4) return false;
    std::uint32_t number = 0;
    // Copied rather than cast, as the byte buffer promises no alignment for a 32-bit read. The
    // size check above makes the four bytes certain to be there.
    std::memcpy(&number, value->data.data(), sizeof number);
    return number != 0;
}

// The returned span points into the compiled-in arrays, so it stays valid after the call.
std::span<const std::uint8_t> tray_icon_png(TrayIconState state, bool light) {
    switch (state) {
        case TrayIconState::Idle: return light ? bytes(icons::kIdleLight) : bytes(icons::kIdleDark);
        case TrayIconState::Processing: return light ? bytes(icons::kProcessingLight) : bytes(icons::kProcessingDark);
        case TrayIconState::Muted: return light ? bytes(icons::kMutedLight) : bytes(icons::kMutedDark);
        // The dark set has no picture of its own for it: the tooltip and the disabled item tell.
        case TrayIconState::NeedsSetup: return light ? bytes(icons::kNeedsSetupLight) : bytes(icons::kIdleDark);
    }
    return bytes(icons::kIdleDark);
}

// The theme is read on every call, so a changed taskbar theme shows up at the next refresh, not at
// once.
platform::shell::RgbaImage tray_icon_for_theme(platform::Registry& registry, TrayIconState state) {
    auto image = decode_tray_icon_png(tray_icon_png(state, taskbar_uses_light_theme(registry)));
    if (!image) {
        // The pictures are compiled in; failing to read one is a broken build.
        LOG_ERROR(kLogTarget, image.error());
        std::abort();
    }
    return std::move(*image);
}

ShellStatus tray_icon_for_state(platform::shell::Tray& tray, platform::Registry& registry, TrayIconState state) {
    return tray.set_icon(tray_icon_for_theme(registry, state));
}

// The first picture goes into the configuration, so the tray appears with the right icon, tooltip
// and menu and needs no refresh after it.
ShellStatus create_status_menu(App& app, const StatusMenuState& state) {
    const StatusMenuView view = current_view(state, state.muted.load(std::memory_order_acquire));

    platform::shell::TrayConfig config;
    config.id = std::string(kTrayId);
    config.icon = tray_icon_for_theme(state.platform.registry, view.icon);
    config.tooltip = status_tooltip(view);
    config.menu = build_status_menu_items(view);
    config.menu_on_left_click = false;
    // The handler outlives this call, so it holds its own copy of `state`, including the Open
    // operations. `app` is held by reference and must outlive the tray.
    config.on_menu_event = [&app, state](const platform::shell::MenuEvent& event) {
        if (auto action = action_for_menu_id(event.id)) handle_status_menu_event(app, *action, state);
    };
    config.on_tray_event = [&app, state](const platform::shell::TrayEvent& event) {
        if (auto action = action_for_tray_event(event)) handle_status_menu_event(app, *action, state);
    };
    auto tray = app.create_tray(std::move(config));
    if (!tray) return tl::unexpected(tray.error());
    LOG_INFO(kLogTarget, "Status menu created", logging::field("icon", state_name(view.icon)));
    return {};
}

// Needs the tray made by create_status_menu; without it, this logs and returns. The three updates
// are independent: a failed one is logged and the next is still tried, so the closing log line
// does not mean that all succeeded.
void refresh_status_menu(App& app, bool muted, const StatusMenuState& state) {
    auto tray = app.tray_by_id(kTrayId);
    if (!tray) {
        LOG_WARN(kLogTarget, "Status menu: could not find tray by id 'main-tray'");
        return;
    }
    const StatusMenuView view = current_view(state, muted);
    if (auto set = tray_icon_for_state(*tray, state.platform.registry, view.icon); !set) {
        LOG_WARN(kLogTarget, "Status menu: failed to update icon", logging::field("error", set.error()));
    }
    if (auto set = tray->set_tooltip(status_tooltip(view)); !set) {
        LOG_WARN(kLogTarget, "Status menu: failed to update tooltip", logging::field("error", set.error()));
    }
    // A new menu replaces the old one rather than editing its items.
    if (auto set = tray->set_menu(build_status_menu_items(view)); !set) {
        LOG_WARN(kLogTarget, "Status menu: failed to update menu", logging::field("error", set.error()));
    }
    LOG_INFO(kLogTarget, "Status menu: state updated", logging::field("muted", muted),
             logging::field("icon", state_name(view.icon)));
}

// Runs with the state captured when the tray was created. That one carries working Open
// operations; the state built for a refresh has empty functions, which would throw if called.
void handle_status_menu_event(App& app, StatusMenuAction action, const StatusMenuState& state) {
    switch (action) {
        case StatusMenuAction::Open: {
            ShellStatus shown = state.open.show_main_window();
            // The set-up step runs only once the window is shown. A failure to show it is put into
            // the same result type, so one branch below reports either error.
            platform::shell::ShellResult<std::string> presented =
                shown ? state.open.maybe_open_initial_setup()
                      : platform::shell::ShellResult<std::string>(tl::unexpected(shown.error()));
            if (presented) {
                LOG_INFO(kLogTarget, "Status menu: opened main window", logging::field("result", *presented));
            } else {
                LOG_WARN(kLogTarget, "Status menu: failed to open main window",
                         logging::field("error", presented.error()));
            }
            return;
        }
        case StatusMenuAction::ToggleMute: {
            // Used only to redraw the menu when the driver is gone; the toggle does not take its
            // new value from here.
            const bool muted = state.muted.load(std::memory_order_acquire);
            if (!driver_installed(state.platform)) {
                // The item may come from a menu built while the driver was still there.
                refresh_status_menu(app, muted, state);
                // Returning before toggle_mute leaves the mute state as it was, and the refresh
                // above has already disabled the item.
                LOG_WARN(kLogTarget, "Status menu: mute ignored because the virtual microphone is unavailable");
                return;
            }
            // The mute change refreshes the tray itself.
            auto toggled = state.toggle_mute();
            // On success the result holds the new mute state, which is what gets logged.
            if (toggled) {
                LOG_INFO(kLogTarget, "Status menu: mute toggled", logging::field("new_muted", *toggled));
            } else {
                LOG_WARN(kLogTarget, "Status menu: failed to toggle mute", logging::field("error", toggled.error()));
            }
            return;
        }
        case StatusMenuAction::Quit:
            LOG_INFO(kLogTarget, "Status menu: quit requested");
            app.exit(0);
            return;
    }
}

}  // namespace ostrelle::tray
