/*
 * Reads and changes the widget's part of config.toml and, for the enabled switch, makes the live
 * widget follow. Simple settings go through load_settings or update_settings and end there.
 * set_widget_enabled also takes the controller's lock, shows or hides the window and undoes the
 * saved value if that fails. The adapters at the end only unpack arguments and pass on the
 * results.
 */
#include "commands/widget_commands.h"

#include <fmt/format.h>

#include "commands/family_encoders.h"
#include "commands/settings_file.h"
#include "config/store.h"
#include "state/app_state.h"

namespace ostrelle::commands {

CommandResult<bool> get_widget_locked(state::AppStateInner& state, platform::Platform& platform) {
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    return settings->widget.locked;
}

// Only the file changes here; no event is sent and the widget window is not touched.
CommandResult<void> set_widget_locked(state::AppStateInner& state, platform::Platform& platform, bool locked) {
    auto saved = update_settings(state, platform, [&](config::AppConfig& c) { c.widget.locked = locked; });
    if (!saved) return failure(saved.error());
    return {};
}

// An unsupported platform reads as false without opening the file, whatever is saved there.
// Setting the value on such a platform is an error instead.
CommandResult<bool> get_widget_enabled(state::AppStateInner& state, platform::Platform& platform) {
    if (!state.runtime_capabilities.widget_supported) return false;
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    return settings->widget.enabled;
}

// The steps are save, lock, show or hide, then update the controller's record. With false saved
// and true asked for, the file goes to true; if show_widget fails, the file goes back to false and
// the caller gets the show error.
CommandResult<void> set_widget_enabled(platform::shell::App& app, state::AppStateInner& state,
                                       platform::Platform& platform, widget::WidgetController& controller,
                                       bool enabled) {
    if (!state.runtime_capabilities.widget_supported) return failure("Widget is not supported on this platform");
    bool previous = enabled;
    auto saved = update_settings(state, platform, [&](config::AppConfig& c) {
        // Read inside the same read-modify-write that replaces it, so the value to restore is the
        // one that was really overwritten.
        previous = c.widget.enabled;
        c.widget.enabled = enabled;
    });
    if (!saved) return failure(saved.error());

    // Held to the end, so the forwarder's stream edges and debounce wait for this change.
    auto guard = controller.lock();
    // A hide still waiting from earlier would act on the old setting, so it is dropped before the
    // widget is moved either way.
    guard.record().hide_pending.reset();
    platform::shell::ShellStatus followed;
    // Tells a skipped step from one that was tried, so followed is looked at only when a show or
    // hide has set it.
    bool attempted = false;
    // Switching off hides at once. Switching on shows the widget only if the driver is installed
    // and the microphone is in use; otherwise the setting is saved and the record updated with
    // nothing shown yet. The flags are tested for null first, since either may be absent.
    if (!enabled) {
        attempted = true;
        followed = widget::hide_widget(guard, app);
    } else if (state.driver_installed && state.driver_installed->load() && state.mic_in_use &&
               state.mic_in_use->load()) {
        attempted = true;
        followed = widget::show_widget(guard, app);
    }
    if (attempted && !followed) {
        // Only this key goes back: other settings may have changed since.
        auto restored = update_settings(state, platform, [&](config::AppConfig& c) { c.widget.enabled = previous; });
        // Both errors are reported, because the file may now still hold the new value.
        if (!restored) {
            return failure(
                fmt::format("{}; additionally failed to restore widget setting: {}", followed.error(), restored.error()));
        }
        return failure(followed.error());
    }
    // Reached only when the widget followed or had nothing to do, so the record does not claim a
    // change that failed.
    guard.record().enabled = enabled;
    return {};
}

// Both coordinates are replaced together in one update. They are signed, so a position such as x =
// -200 is kept as it is; no range is checked here.
CommandResult<void> save_widget_position(state::AppStateInner& state, platform::Platform& platform, std::int32_t x,
                                         std::int32_t y) {
    auto saved = update_settings(state, platform,
                                 [&](config::AppConfig& c) { c.widget.position = config::WidgetPosition{x, y}; });
    if (!saved) return failure(saved.error());
    return {};
}

// The locked flag is loaded afresh for each menu, so the menu is built from the saved setting and
// not from an earlier copy.
CommandResult<void> show_widget_context_menu(platform::shell::Window& window, state::AppStateInner& state,
                                             platform::Platform& platform) {
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    if (auto shown = widget::build_widget_context_menu(window, settings->widget.locked); !shown) {
        return failure(fmt::format("Failed to show context menu: {}", shown.error()));
    }
    return {};
}

}  // namespace ostrelle::commands

// ---- adapters ----

namespace ostrelle::commands {

namespace {

const CommandSpec kWidgetCommands[] = {
    {"get_widget_config", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         // map wraps only a successful value; a load error passes through unchanged to finish.
         finish(call, get_widget_locked(*state, *platform).map([](bool locked) { return WidgetUiConfig{locked}; }));
     }},
    {"set_widget_locked", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto locked = args.boolean("locked");
         if (!args.ok()) return args.reject();
         finish(call, set_widget_locked(*state, *platform, *locked));
     }},
    {"get_widget_locked", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, get_widget_locked(*state, *platform));
     }},
    {"set_widget_enabled", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto controller = args.injected<widget::WidgetController>("widgetController");
         auto enabled = args.boolean("enabled");
         if (!args.ok()) return args.reject();
         finish(call, set_widget_enabled(app, *state, *platform, *controller, *enabled));
     }},
    {"get_widget_enabled", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, get_widget_enabled(*state, *platform));
     }},
    {"show_widget_context_menu", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         // The menu needs a window to belong to, so this adapter asks for the window as well as
         // the state and platform.
         auto window = args.window();
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, show_widget_context_menu(*window, *state, *platform));
     }},
    {"save_widget_position", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto x = args.i32("x");
         auto y = args.i32("y");
         if (!args.ok()) return args.reject();
         finish(call, save_widget_position(*state, *platform, *x, *y));
     }},
};

}  // namespace

std::span<const CommandSpec> widget_commands() {
    return kWidgetCommands;
}

}  // namespace ostrelle::commands
