/*
 * Opens the main, guide and driver windows, picks the setup window a launch should present, and
 * serves the onboarding, start-up, theme and page logging commands. The windows are looked up by
 * label and must already exist; nothing here creates one. The flag onboarding_dismissal_pending
 * ties the guide together: open_guide_window sets it, get_guide_presentation reads it, and
 * record_exit consumes it when the guide is dismissed or completed. Settings are loaded from
 * config.toml for each request, and setters save before they announce or report a change.
 */
#include "commands/window_commands.h"

#include <fmt/format.h>

#include "commands/family_encoders.h"
#include "commands/settings_file.h"
#include "config/store.h"
#include "logging/log.h"
#include "platform/host.h"
#include "state/app_state.h"

namespace ostrelle::commands {

namespace {

// Messages sent by pages are logged under this target, so they can be told from this code's own
// lines, which use kLogTarget.
constexpr std::string_view kFrontendTarget = "frontend";

// Does the same load as load_settings but names the onboarding state in its error, so a failed
// launch decision or guide query says what was being read.
CommandResult<config::AppConfig> load_onboarding(state::AppStateInner& state, platform::Platform& platform) {
    auto loaded = config::load_config(state.app_data_dir, platform);
    if (!loaded) return failure(fmt::format("Failed to load onboarding state: {}", loaded.error().chain()));
    return std::move(*loaded);
}

// True when the deployment policy leaves the driver to someone else; the wizard is then neither
// offered at launch nor opened on request.
bool driver_owned_externally(const state::AppStateInner& state) {
    return state.deployment_policy.driver_ownership == deployment_policy::DriverOwnership::External;
}

// Dismissal and completion both end here and differ only in the result they record. A result is
// written only while an initial guide is waiting for one; otherwise the saved onboarding record is
// returned unchanged, so closing a guide that was reopened by hand does not overwrite an earlier
// Completed with Dismissed.
CommandResult<config::OnboardingConfig> record_exit(state::AppStateInner& state, platform::Platform& platform,
                                                    config::OnboardingResult result) {
    // The exchange reads and clears the flag in one step. If a completion and a dismissal arrive
    // together, one sees true and records its result, and the other sees false and only loads. A
    // separate load and store could let both write.
    if (!state.onboarding_dismissal_pending.exchange(false)) {
        auto loaded = load_onboarding(state, platform);
        if (!loaded) return failure(loaded.error());
        return loaded->onboarding;
    }
    auto recorded = config::record_onboarding_exit(state.app_data_dir, result, platform);
    if (!recorded) {
        // The next dismissal or completion tries again.
        state.onboarding_dismissal_pending.store(true);
        return failure(fmt::format("Failed to save onboarding result: {}", recorded.error().chain()));
    }
    return std::move(*recorded);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The return after it covers a value outside the enumeration.
std::string_view guide_presentation_name(GuidePresentation presentation) {
    switch (presentation) {
        case GuidePresentation::None:
            return "none";
        case GuidePresentation::DriverRecovery:
            return "driver_recovery";
        case GuidePresentation::Onboarding:
            return "onboarding";
    }
    return "none";
}

// Only a missing window or a failed show is an error. Restoring, focusing and the event are best
// effort, since the window is already usable without them. The event comes last, when the window
// has been shown.
CommandResult<void> show_main_window(platform::shell::App& app) {
    auto window = app.window("main");
    if (!window) return failure("Main window was not created at startup");
    (void)window->unminimize();
    if (auto shown = window->show(); !shown)
        return failure(fmt::format("Failed to show main window: {}", shown.error()));
    (void)window->set_focus();
    (void)window->emit("main-window-shown", nullptr);
    return {};
}

// initial says whether this opening is the first-run guide, whose closing must be recorded, or a
// later look at it. The value goes both into the shared flag and into the "guide-opened" event, so
// a page can learn it by asking or by listening. The guide still opens when no application state
// is registered; then only the event carries the value.
CommandResult<void> open_guide_window(platform::shell::App& app, bool initial) {
    LOG_INFO(kLogTarget, "Opening setup guide window", logging::field("initial", initial));
    auto window = app.window("guide");
    if (!window) return failure("Guide window was not created at startup");
    auto state = app.try_state<state::AppStateInner>();
    // Set before the window is shown, so a page that asks get_guide_presentation as soon as it
    // appears gets the value for this opening. Passing false also clears a flag left by an earlier
    // opening.
    if (state) state->onboarding_dismissal_pending.store(initial);
    if (auto shown = window->show(); !shown) {
        // A guide that did not appear cannot be dismissed, so no result may stay pending for it.
        if (state) state->onboarding_dismissal_pending.store(false);
        return failure(fmt::format("Failed to show guide window: {}", shown.error()));
    }
    (void)window->unminimize();
    (void)window->set_focus();
    (void)window->emit("guide-opened", base::Json{{"initial", initial}});
    LOG_INFO(kLogTarget, "Setup guide window shown", logging::field("initial", initial));
    return {};
}

CommandResult<void> open_driver_wizard_window(platform::shell::App& app) {
    auto state = app.try_state<state::AppStateInner>();
    // The ownership check comes before the window lookup, so a managed installation gets the
    // managed text even if the window is missing. Without a registered state the policy is unknown
    // and the check is passed over.
    if (state && driver_owned_externally(*state)) return failure(std::string(kDriverManagedText));
    LOG_INFO(kLogTarget, "Opening driver setup wizard window");
    auto window = app.window("driver");
    if (!window) return failure("Driver setup wizard window was not created at startup");
    if (auto shown = window->show(); !shown) {
        return failure(fmt::format("Failed to show driver setup wizard window: {}", shown.error()));
    }
    (void)window->unminimize();
    (void)window->set_focus();
    (void)window->emit("driver-wizard-opened", nullptr);
    LOG_INFO(kLogTarget, "Driver setup wizard window shown");
    return {};
}

// The start-up form, for a caller that holds only the application handle. It finds the state and
// platform and leaves the decision to the longer overload. A launch that is not allowed returns
// None before either is looked up, so it succeeds even when the state is not ready.
CommandResult<GuidePresentation> maybe_open_initial_setup(platform::shell::App& app, bool allowed) {
    if (!allowed) return GuidePresentation::None;
    auto state = app.try_state<state::AppStateInner>();
    if (!state) return failure("Failed to load onboarding state: the application state is not ready");
    // The platform start-up registered; the process's own before that.
    if (auto registered = app.try_state<platform::Platform>()) {
        return maybe_open_initial_setup(app, *state, *registered, allowed);
    }
    // Reached only when no platform is registered. The result holds a pointer, hence the double
    // dereference in the call below.
    auto platform = platform::host();
    if (!platform) return failure(fmt::format("Failed to load onboarding state: {}", platform.error().chain()));
    return maybe_open_initial_setup(app, *state, **platform, allowed);
}

// Chooses at most one window. With the driver installed and no update pending, an unfinished
// onboarding opens the guide and a finished one opens nothing. If the driver is missing or has an
// update pending, the wizard opens even when onboarding is finished, unless the driver is managed
// externally. The returned value names the window that was opened; a failed opening is an error,
// not None.
CommandResult<GuidePresentation> maybe_open_initial_setup(platform::shell::App& app, state::AppStateInner& state,
                                                          platform::Platform& platform, bool allowed) {
    if (!allowed) return GuidePresentation::None;
    auto settings = load_onboarding(state, platform);
    if (!settings) return failure(settings.error());
    const bool finished = settings->onboarding.finished();
    // A missing flag counts as not installed, which leads to the driver branch below.
    const bool installed = state.driver_installed && state.driver_installed->load();
    // True when the installer reports a pending driver update; with no installer it is false. An
    // installed driver with an update pending therefore goes the same way as a missing one.
    const bool versions_reported = state.virtual_mic_installer && state.virtual_mic_installer->pending_driver_update();
    if (installed && !versions_reported) {
        if (finished) return GuidePresentation::None;
        // Passing true marks the exit as pending, so the next dismissal or completion is recorded.
        if (auto opened = open_guide_window(app, true); !opened) return failure(opened.error());
        return GuidePresentation::Onboarding;
    }
    // Tested here as well as in open_driver_wizard_window, because at launch a managed driver
    // means there is nothing to present, while an explicit request for the wizard is refused with
    // an error.
    if (driver_owned_externally(state)) return GuidePresentation::None;
    if (auto opened = open_driver_wizard_window(app); !opened) return failure(opened.error());
    return GuidePresentation::DriverRecovery;
}

CommandResult<void> open_external_url(platform::shell::App& app, std::string_view url) {
    if (auto opened = app.opener().open_url(url); !opened) {
        return failure(fmt::format("failed to open external browser: {}", opened.error()));
    }
    return {};
}

// Absent fields are written as null rather than left out, so the object has the same five keys
// whatever has been recorded. current_version is the program's own constant, not a saved value,
// and "seen" is worked out by finished() instead of being read from a key.
base::Json onboarding_state_json(const config::OnboardingConfig& onboarding) {
    base::Json json = base::Json::object();
    json["current_version"] = config::kOnboardingVersion;
    json["version_seen"] = onboarding.version_seen ? base::Json(*onboarding.version_seen) : base::Json(nullptr);
    json["result"] =
        onboarding.result ? base::Json(std::string(config::name(*onboarding.result))) : base::Json(nullptr);
    json["exited_at"] = onboarding.exited_at ? base::Json(*onboarding.exited_at) : base::Json(nullptr);
    json["seen"] = onboarding.finished();
    return json;
}

// Reads the flag without clearing it, so asking repeatedly gives the same answer until the guide
// is closed or opened again.
base::Json get_guide_presentation(state::AppStateInner& state) {
    return base::Json{{"initial", state.onboarding_dismissal_pending.load()}};
}

CommandResult<config::OnboardingConfig> get_onboarding_state(state::AppStateInner& state,
                                                             platform::Platform& platform) {
    auto settings = load_onboarding(state, platform);
    if (!settings) return failure(settings.error());
    return settings->onboarding;
}

CommandResult<config::OnboardingConfig> dismiss_onboarding(state::AppStateInner& state, platform::Platform& platform) {
    return record_exit(state, platform, config::OnboardingResult::Dismissed);
}

CommandResult<config::OnboardingConfig> complete_onboarding(state::AppStateInner& state, platform::Platform& platform) {
    return record_exit(state, platform, config::OnboardingResult::Completed);
}

// The status is worked out by the autostart code from the system's registration and the saved
// preference. The preference is passed as a callback, so that code decides when to load it.
CommandResult<autostart::StartOnBootStatus> get_start_on_boot(state::AppStateInner& state,
                                                              const autostart::AutostartApp& autostart_app,
                                                              platform::Platform& platform) {
    // Keeps the base error instead of turning it into text, so the whole chain is still there for
    // the message built below.
    const auto load_start_on_boot = [&]() -> base::Result<bool> {
        auto settings = config::load_config(state.app_data_dir, platform);
        if (!settings) return base::fail(settings.error());
        return settings->start_on_boot;
    };
    auto status = autostart::read_start_on_boot_status(autostart_app, *state.autostart, load_start_on_boot);
    if (!status) return failure(fmt::format("Failed to load config: {}", status.error().chain()));
    return *status;
}

// The system is switched first and the preference saved after it, so a refused switch leaves
// config.toml as it was. A later load or save failure is returned before anything is logged as
// activated or deactivated.
CommandResult<autostart::StartOnBootStatus> set_start_on_boot(state::AppStateInner& state,
                                                              const autostart::AutostartApp& autostart_app,
                                                              platform::Platform& platform, bool enabled) {
    if (auto switched = autostart::set_autostart_enabled(autostart_app, *state.autostart, enabled); !switched) {
        return failure(switched.error().message());
    }
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    settings->start_on_boot = enabled;
    // Starting minimized is cleared together with start on boot: with both true, switching off
    // saves both as false. Switching on again does not bring the old value back.
    if (!enabled) settings->start_minimized = false;
    if (auto saved = save_settings(*settings, state, platform); !saved) return failure(saved.error());
    if (enabled) {
        LOG_INFO(kLogTarget, "Start on boot activated", logging::event_id("autostart.preference.activated"));
    } else {
        LOG_INFO(kLogTarget, "Start on boot deactivated", logging::event_id("autostart.preference.deactivated"));
    }
    // The answer is read back rather than echoed from enabled, so the page sees the status as it
    // now stands.
    return get_start_on_boot(state, autostart_app, platform);
}

CommandResult<bool> get_start_minimized(state::AppStateInner& state, platform::Platform& platform) {
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    return settings->start_minimized;
}

// Start on boot is not consulted here; the value is saved on its own.
CommandResult<void> set_start_minimized(state::AppStateInner& state, platform::Platform& platform, bool enabled) {
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    settings->start_minimized = enabled;
    return save_settings(*settings, state, platform);
}

// An empty address means there is no such settings page to open, and so does a missing autostart
// object; both give the same message. Otherwise the address goes through the same opener as a web
// link.
CommandResult<void> open_login_items_settings(platform::shell::App& app, state::AppStateInner& state) {
    const std::string uri = state.autostart ? state.autostart->startup_settings_uri() : std::string();
    if (uri.empty()) return failure("Login item settings are unavailable on this platform.");
    return open_external_url(app, uri);
}

CommandResult<config::ThemePreference> get_theme_preference(state::AppStateInner& state, platform::Platform& platform) {
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    return settings->theme;
}

// Saved before it is announced, so a window that reloads the preference on the event finds the new
// value. If the announcement fails the caller gets an error, but the theme stays saved.
CommandResult<void> set_theme_preference(platform::shell::App& app, state::AppStateInner& state,
                                         platform::Platform& platform, config::ThemePreference preference) {
    auto settings = load_settings(state, platform);
    if (!settings) return failure(settings.error());
    settings->theme = preference;
    if (auto saved = save_settings(*settings, state, platform); !saved) return failure(saved.error());
    if (auto emitted = app.emit_all("theme-preference-changed", std::string(config::name(preference))); !emitted) {
        return failure(fmt::format("Failed to emit theme preference change: {}", emitted.error()));
    }
    return {};
}

namespace {

// Page text needs no escaping here: the log's line format escapes every text it writes.
std::string tagged(std::string_view window, std::string_view text) { return fmt::format("[{}] {}", window, text); }

}  // namespace

// caller is the label of the window that made the call, while window is whatever name the page
// sent. Both are kept, one as a field and one in the text: window "guide" with message "ready"
// logs "[guide] ready".
void log_frontend_log(std::string_view caller, std::string_view window, std::string_view message) {
    LOG_INFO(kFrontendTarget, tagged(window, message), logging::text_field("caller", caller));
}

void log_frontend_warn(std::string_view caller, std::string_view window, std::string_view message) {
    LOG_WARN(kFrontendTarget, tagged(window, message), logging::text_field("caller", caller));
}

// A stack, if given, follows the error on a new line within the same message, so the two stay in
// one log entry. Without one the text has the same form as the other levels.
void log_frontend_error(std::string_view caller, std::string_view window, std::string_view error,
                        const std::optional<std::string>& stack) {
    std::string message = tagged(window, error);
    if (stack) {
        message.push_back('\n');
        message.append(*stack);
    }
    LOG_ERROR(kFrontendTarget, std::move(message), logging::text_field("caller", caller));
}

}  // namespace ostrelle::commands

// ---- adapters ----

namespace ostrelle::commands {

namespace {

// Makes a command handler out of a function taking only the state and platform. The function is a
// template argument, so each instantiation is a plain function that fits the table without a
// capture. Despite its name it also serves the start-minimized and theme getters; a function with
// further arguments needs its own adapter.
template <auto Body>
void onboarding_adapter(App& app, Call& call) {
    ArgReader args(app, call);
    auto state = args.state();
    auto platform = args.platform();
    if (!args.ok()) return args.reject();
    finish(call, Body(*state, *platform));
}

// Commands that work from the application handle alone skip the ArgReader. The others read every
// argument first and dereference only after ok(), so a missing one rejects the call before any
// setting is touched.
const CommandSpec kWindowCommands[] = {
    {"open_guide_window", Mode::Sync, [](App& app, Call& call) { finish(call, open_guide_window(app, false)); }},
    {"open_driver_wizard_window", Mode::Sync,
     [](App& app, Call& call) { finish(call, open_driver_wizard_window(app)); }},
    {"maybe_open_initial_setup", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         // A page asking for this always counts as allowed; only the start-up callers of the
         // function can pass false.
         finish(call, maybe_open_initial_setup(app, *state, *platform, true));
     }},
    {"get_guide_presentation", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         // Loads the flag just as get_guide_presentation does, but wraps it in a typed result for
         // finish.
         finish(call, CommandResult<GuideLaunchInfo>(GuideLaunchInfo{state->onboarding_dismissal_pending.load()}));
     }},
    {"get_onboarding_state", Mode::Sync, onboarding_adapter<get_onboarding_state>},
    {"dismiss_onboarding", Mode::Sync, onboarding_adapter<dismiss_onboarding>},
    {"complete_onboarding", Mode::Sync, onboarding_adapter<complete_onboarding>},
    {"set_start_minimized", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto enabled = args.boolean("enabled");
         if (!args.ok()) return args.reject();
         finish(call, set_start_minimized(*state, *platform, *enabled));
     }},
    {"get_start_minimized", Mode::Sync, onboarding_adapter<get_start_minimized>},
    {"set_start_on_boot", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto autostart_app = args.injected<autostart::AutostartApp>("autostartApp");
         auto enabled = args.boolean("enabled");
         if (!args.ok()) return args.reject();
         finish(call, set_start_on_boot(*state, *autostart_app, *platform, *enabled));
     }},
    {"get_start_on_boot", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto autostart_app = args.injected<autostart::AutostartApp>("autostartApp");
         if (!args.ok()) return args.reject();
         finish(call, get_start_on_boot(*state, *autostart_app, *platform));
     }},
    {"open_login_items_settings", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, open_login_items_settings(app, *state));
     }},
    {"set_theme_preference", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto preference = args.theme("preference");
         if (!args.ok()) return args.reject();
         finish(call, set_theme_preference(app, *state, *platform, *preference));
     }},
    {"get_theme_preference", Mode::Sync, onboarding_adapter<get_theme_preference>},
    {"log_frontend_log", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto window = args.text("window");
         auto message = args.text("message");
         if (!args.ok()) return args.reject();
         log_frontend_log(call.window_label(), *window, *message);
         // Logging has nothing to return, but the call must still be answered, so an empty success
         // is sent.
         finish(call, CommandStatus{});
     }},
    {"log_frontend_warn", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto window = args.text("window");
         auto message = args.text("message");
         if (!args.ok()) return args.reject();
         log_frontend_warn(call.window_label(), *window, *message);
         finish(call, CommandStatus{});
     }},
    {"log_frontend_error", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto window = args.text("window");
         auto error = args.text("error");
         auto stack = args.optional_text("stack");
         if (!args.ok()) return args.reject();
         // The reader's result is itself an optional around the optional text, so the outer one is
         // tested before it is opened; an empty outer one is treated as no stack.
         log_frontend_error(call.window_label(), *window, *error, stack ? *stack : std::nullopt);
         finish(call, CommandStatus{});
     }},
};

}  // namespace

// The span refers to the static table above, so callers may keep it.
std::span<const CommandSpec> window_commands() {
    return kWindowCommands;
}

}  // namespace ostrelle::commands
