/*
 * Turns shell window events into the program's window policy: a close request hides the window,
 * gaining focus triggers a microphone-access check, and a changed native handle gets the icons
 * applied. The three-argument handle_window_event gathers the shared state from the app's state
 * store and hands it to the four-argument overload, which picks the action by event kind and
 * window label. A second launch takes another path: handle_secondary_launch drops minimized
 * starts, schedule_secondary_launch moves the rest to the main thread, and the restore functions
 * show the main window before they check for initial setup.
 */
#include "app/windows.h"

#include <algorithm>

#include "commands/driver_commands.h"
#include "commands/window_commands.h"
#include "config/store.h"
#include "logging/log.h"
#include "window_icons/window_icons.h"

namespace ostrelle::app {

namespace {

// The program's own windows: kept when closed, given the program's icons.
bool is_program_window(const std::string& label) {
    return label == kMainLabel || label == kGuideLabel || label == kDriverLabel;
}

using platform::shell::App;
using platform::shell::ShellStatus;
using platform::shell::Window;
using platform::shell::WindowEvent;

// The result of the hide is ignored, so the close is still prevented when hiding fails.
// prevent_close may be empty, and calling an empty std::function would throw, hence the test.
void keep_hidden(Window& window, const WindowEvent& event) {
    (void)window.hide();
    if (event.prevent_close) event.prevent_close();
}

// Clears only the main page's spectrum bit, so other consumers keep theirs. Hiding, preventing the
// close and cancelling a hotkey capture all come before the config is touched, so an unreadable
// config can only cost the tray notice.
void close_main(App& app, Window& window, const WindowEvent& event, const WindowHandlingState& state) {
    // The hidden page needs no levels or spectra until it asks for them again.
    state.visualization_consumers.fetch_and(~static_cast<std::uint32_t>(state::kMainSpectrum),
                                            std::memory_order_acq_rel);
    (void)window.hide();
    (void)app.emit_to(kMainLabel, kMainWindowHiddenEvent, base::Json());
    if (event.prevent_close) event.prevent_close();
    on_main_window_hidden(state.hotkey_backend);

    // Loaded again at each close, so a notice recorded earlier is respected. When loading fails,
    // it is unknown whether the notice was shown, and none is shown.
    auto config = config::load_config(state.app_data_dir, state.platform);
    if (!config || config->tray_notified) return;
    (void)app.notifications().show(kFirstMinimizeTitle, kFirstMinimizeBody);
    // A failed save shows the notice again at the next close, which is the lesser evil.
    (void)config::update_config(
        state.app_data_dir, [](config::AppConfig& saved) { saved.tray_notified = true; }, state.platform);
    LOG_INFO(kAppLogTarget, "Tray: first-minimize notification shown");
}

void close_guide(App& app, Window& window, const WindowEvent& event, const WindowHandlingState& state) {
    // The exchange claims the pending dismissal in one atomic step, so two closes in a row cannot
    // both record it. With no dismissal pending, the guide is simply hidden like the driver
    // window.
    if (state.onboarding_dismissal_pending.exchange(false, std::memory_order_acq_rel)) {
        auto recorded =
            config::record_onboarding_exit(state.app_data_dir, config::OnboardingResult::Dismissed, state.platform);
        if (!recorded) {
            // Keep the guide up so the next close tries again.
            state.onboarding_dismissal_pending.store(true, std::memory_order_release);
            LOG_ERROR(kAppLogTarget, "Failed to persist onboarding dismissal",
                      logging::field("error", recorded.error().message()));
            (void)emit_onboarding_persistence_error(app);
            // This path prevents the close without hiding the window, so the guide is still there
            // to receive the error event just sent.
            if (event.prevent_close) event.prevent_close();
            return;
        }
    }
    keep_hidden(window, event);
}

// The name ends up in the "action" field of the log line written after a secondary launch.
std::string_view presentation_log_name(commands::GuidePresentation presentation) {
    switch (presentation) {
        case commands::GuidePresentation::None: return "None";
        case commands::GuidePresentation::DriverRecovery: return "DriverRecovery";
        case commands::GuidePresentation::Onboarding: return "Onboarding";
    }
    // Reached only by a value outside the enumerators; each named case returns above.
    return "None";
}

}  // namespace

void apply_window_titles(App& app) {
    for (const auto& row : kWindowTitles) {
        if (auto window = app.window(row.label)) (void)window->set_title(row.title);
    }
}

void on_main_window_hidden(hotkey::HotkeyBackend* backend) {
    // A capture started from the main page would otherwise keep swallowing the next key or button.
    if (backend != nullptr) (void)backend->cancel_capture();
}

void handle_window_event(App& app, Window& window, const WindowEvent& event, const WindowHandlingState& state) {
    const std::string& label = window.label();
    switch (event.kind) {
        case WindowEvent::Kind::Focused:
            // Losing focus does nothing, and the driver window does not take part. The callback
            // may be left empty by whoever builds the state, so it is tested first.
            if (event.focused && (label == kMainLabel || label == kGuideLabel) && state.recheck_microphone_access) {
                state.recheck_microphone_access();
            }
            return;
        case WindowEvent::Kind::CloseRequested:
            if (label == kMainLabel) {
                close_main(app, window, event, state);
            } else if (label == kGuideLabel) {
                close_guide(app, window, event, state);
            } else if (label == kDriverLabel) {
                keep_hidden(window, event);
            }
            return;
        // The main window can also be hidden without a close request, so a running capture is
        // cancelled here as well as in close_main.
        case WindowEvent::Kind::Hidden:
            if (label == kMainLabel) on_main_window_hidden(state.hotkey_backend);
            return;
        case WindowEvent::Kind::HandleChanged:
            // Set at start-up only, the icons would miss every window that opens later.
            if (is_program_window(label) && state.set_window_icons) {
                state.set_window_icons(window);
            }
            return;
        default:
            return;
    }
}

void handle_window_event(App& app, Window& window, const WindowEvent& event) {
    const auto set_icons = [](Window& w) { window_icons::set_window_icons(w); };
    auto inner = app.try_state<state::AppStateInner>();
    auto platform = app.try_state<platform::Platform>();
    // Both objects are needed, since the handling state holds references into them. If either is
    // absent, the focus check, the tray notice and the onboarding record are all skipped.
    if (!inner || !platform) {
        // Before start-up has registered the state the windows are still never destroyed.
        const bool own = is_program_window(window.label());
        if (event.kind == WindowEvent::Kind::CloseRequested && own) keep_hidden(window, event);
        if (event.kind == WindowEvent::Kind::HandleChanged && own) set_icons(window);
        return;
    }
    // Initialised by position, so the order must match the fields of WindowHandlingState. The
    // empty braces leave the microphone check unset until the next statement.
    WindowHandlingState state{*inner->visualization_consumers, inner->onboarding_dismissal_pending, inner->app_data_dir,
                              *platform, inner->hotkey_backend.get(), {}, set_icons};
    // Captures the local inner by reference, so this callback must not be kept beyond the call
    // that follows.
    state.recheck_microphone_access = [&app, &inner] { (void)commands::get_microphone_access(app, *inner); };
    handle_window_event(app, window, event, state);
}

ShellStatus emit_onboarding_persistence_error(App& app) {
    return app.emit_to(kGuideLabel, kOnboardingPersistenceErrorEvent, base::Json(kOnboardingPersistenceErrorText));
}

// Both callables hold app by reference and must not outlive it. The setup check turns its result
// into a log name here, so the restore code needs to know nothing of GuidePresentation.
state::RestoreOperations main_window_operations(App& app) {
    state::RestoreOperations operations;
    operations.show_main_window = [&app]() -> ShellStatus { return commands::show_main_window(app); };
    operations.maybe_open_initial_setup = [&app]() -> platform::shell::ShellResult<std::string> {
        auto presented = commands::maybe_open_initial_setup(app, true);
        if (!presented) return tl::unexpected(presented.error());
        return std::string(presentation_log_name(*presented));
    };
    return operations;
}

void handle_secondary_launch(App& app, const std::vector<std::string>& arguments, std::string_view) {
    if (launched_minimized(arguments)) {
        // A start at log-in while the program already runs changes nothing.
        LOG_INFO(kAppLogTarget, "Ignoring secondary minimized launch");
        return;
    }
    LOG_INFO(kAppLogTarget, "Secondary launch received; scheduling main window restoration");
    schedule_secondary_launch(app);
}

// Window work has to reach the main thread, while the launch callback may arrive on another one.
// If scheduling fails, the launch has no effect beyond the warning.
void schedule_secondary_launch(App& app) {
    auto scheduled = app.run_on_main_thread([&app] { restore_main_window_after_secondary_launch(app); });
    if (!scheduled) {
        LOG_WARN(kAppLogTarget, "Failed to schedule secondary launch handling", logging::field("error", scheduled.error()));
    }
}

// The setup check runs only once the main window has been shown. Both failures log the same
// message, so the error field is what tells them apart.
void restore_main_window_after_secondary_launch(const state::RestoreOperations& operations) {
    auto shown = operations.show_main_window();
    if (!shown) {
        LOG_WARN(kAppLogTarget, "Failed to restore main window after secondary launch",
                 logging::field("error", shown.error()));
        return;
    }
    auto presented = operations.maybe_open_initial_setup();
    if (!presented) {
        LOG_WARN(kAppLogTarget, "Failed to restore main window after secondary launch",
                 logging::field("error", presented.error()));
        return;
    }
    LOG_INFO(kAppLogTarget, "Main window restored after secondary launch", logging::field("action", *presented));
}

// Binds the live window commands; the other overload holds the sequence itself and works with
// whatever operations it is given.
void restore_main_window_after_secondary_launch(App& app) {
    restore_main_window_after_secondary_launch(main_window_operations(app));
}

// The whole argument must match: "--minimized" counts, "--minimized=1" does not, and an empty list
// gives false.
bool launched_minimized(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == kMinimizedArgument; });
}

}  // namespace ostrelle::app
