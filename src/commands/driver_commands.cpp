/*
 * Carries out the page's requests about the virtual microphone driver, the microphone permission
 * and an older running program. The table at the end ties command names to adapters, which fetch
 * the shared state, run a body and pass its value or error text to finish(). Microphone checks
 * swap the last seen access in the state, so that only a difference is announced. Slow work goes
 * through run_blocking, and its outcome is read once that call returns. When the driver becomes
 * usable or the older program is closed, the audio engine is told to retry.
 */
#include "commands/driver_commands.h"

#include <fmt/format.h>

#include <optional>

#include "autostart/older_installation.h"
#include "commands/encoders.h"
#include "commands/family_encoders.h"
#include "config/store.h"
#include "driver_install/windows/virtual_mic_installer.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "tray/status_menu.h"

namespace ostrelle::commands {

namespace {

using virtual_mic::MicrophoneAccess;

// Filters announcements: an Unknown reading is stored like the others but must not reach the page
// as a change.
bool known(MicrophoneAccess access) {
    return access != MicrophoneAccess::Unknown;
}

// Best effort: a failed send is dropped, so the caller's own result stands.
// close_legacy_ostrelle_and_retry sends its own Retry because there a failure has to be reported.
void send_retry(state::AppStateInner& state) {
    audio::EngineCommandSender engine = state.engine_commands;
    (void)engine.send(audio::EngineCommand{audio::EngineCommand::Retry{}});
}

// The driver is there now: the forwarder sees the stored value and wants the widget again.
void announce_driver_installed(platform::shell::App& app, state::AppStateInner& state) {
    // The flag is set before the event, so a listener that reads the state in response already
    // finds true. With a null pointer the store is skipped and the event still goes out.
    if (state.driver_installed) state.driver_installed->store(true);
    (void)app.emit_all("driver-installed", true);
}

}  // namespace

// Callers filter with known() first: an Unknown passed in here would go out under the name
// "restricted".
void announce_microphone_access_change(platform::shell::App& app, MicrophoneAccess access) {
    LOG_INFO(kLogTarget, "Microphone access changed", logging::field("access", microphone_access_name(access)));
    (void)app.emit_all("microphone-access-changed", std::string(microphone_access_name(access)));
}

MicrophoneAccess get_microphone_access(platform::shell::App& app, state::AppStateInner& state) {
    auto& cell = *state.microphone_access;
    const MicrophoneAccess current = cell.provider->current_access();
    // The exchange stores the new value and yields the previous one in a single step. Stored
    // Granted, then readings Unknown and Granted: the first is stored silently, the second differs
    // from Unknown and is announced as "granted" again.
    const MicrophoneAccess old = cell.last.exchange(current);
    if (known(current) && current != old) announce_microphone_access_change(app, current);
    return current;
}

// Asks the provider afresh through get_microphone_access, so this check can also update the stored
// value and announce a change.
CommandResult<void> microphone_access_error(platform::shell::App& app, state::AppStateInner& state) {
    switch (get_microphone_access(app, state)) {
        case MicrophoneAccess::Granted:
        // An undecided permission passes as usable; only a refusal or a block yields an error
        // text.
        case MicrophoneAccess::NotDetermined:
            return {};
        case MicrophoneAccess::Denied:
            return failure(
                "Microphone access is turned off for Ostrelle. Turn it on in your privacy settings, then try again.");
        // Takes in Unknown as well as a restricted microphone, in line with
        // microphone_access_name, which calls both "restricted".
        default:
            return failure("Microphone access is blocked by this computer's administrator.");
    }
}

CommandResult<MicrophoneAccess> request_microphone_access(platform::shell::App& app, state::AppStateInner& state) {
    // The copied pointer keeps the cell alive for as long as the job works on it. The job captures
    // this function's locals by reference, so they must outlive it.
    const std::shared_ptr<state::MicrophoneAccessCell> cell = state.microphone_access;
    MicrophoneAccess now = MicrophoneAccess::Unknown;
    bool changed = false;
    auto job = app.runtime().run_blocking([&] {
        now = cell->provider->current_access();
        // The request is made only while the permission is undecided; a reading of Granted or
        // Denied is returned as it is.
        if (now == MicrophoneAccess::NotDetermined) now = cell->provider->request_access();
        // Compares the previous stored value with the final one. Stored NotDetermined and a
        // request answered with Granted gives changed = true; stored Denied and read Denied gives
        // false.
        changed = cell->last.exchange(now) != now;
    });
    if (!job) return failure(fmt::format("Microphone access request failed: {}", job.error()));
    // The unknown state is stored but never announced, as in the re-check.
    if (changed && known(now)) announce_microphone_access_change(app, now);
    return now;
}

CommandResult<void> open_microphone_privacy_settings(platform::shell::App& app, state::AppStateInner& state) {
    const auto uri = state.microphone_access->provider->privacy_settings_uri();
    // A provider without a settings address gives an error text instead of an attempt to open
    // nothing.
    if (!uri) return failure("Microphone privacy settings are unavailable on this platform.");
    return open_external_url(app, *uri);
}

void reopen_app(platform::shell::App& app) {
    LOG_INFO(kLogTarget, "Reopening to apply a microphone access change");
    app.restart();
}

CommandResult<driver_install::DriverInstallResult> install_driver(platform::shell::App& app,
                                                                  state::AppStateInner& state,
                                                                  const RefreshStatusMenu& refresh_status_menu) {
    // Tested before the installer is touched: when the driver is managed from outside the program,
    // nothing is installed from here.
    if (state.deployment_policy.driver_ownership == deployment_policy::DriverOwnership::External) {
        return failure(std::string(kDriverManagedText));
    }
    const std::shared_ptr<const driver_install::VirtualMicInstaller> installer = state.virtual_mic_installer;
    // Holds two layers: the optional says whether the job left an answer at all, the reply inside
    // it whether the installation succeeded. Both are checked below before `**reply` is read.
    std::optional<driver_install::DriverInstallReply> reply;
    auto job =
        app.runtime().run_blocking([&] { reply = driver_install::install_and_verify_virtual_microphone(*installer); });
    if (!job) return failure(fmt::format("Driver install task failed: {}", job.error()));
    if (!reply) return failure("Driver install task failed: the installation gave no answer");
    if (!*reply) return failure(reply->error().display_text());
    const driver_install::DriverInstallResult& result = **reply;
    // Only a complete installation that needs no restart counts as a usable driver. Complete with
    // restart_required set is still returned as a success, but there is no event, no menu refresh
    // and no engine retry.
    if (result.status == driver_install::DriverInstallOutcome::Complete && !result.restart_required) {
        announce_driver_installed(app, state);
        // An empty std::function throws when called, hence the test.
        if (refresh_status_menu) refresh_status_menu(app, state.mute.muted.load());
        send_retry(state);
    }
    return result;
}

// The checks that can fail run first, while the setup window is still visible: driver presence,
// stored settings, then the window itself. Only after them is the window hidden and the driver
// announced.
CommandResult<GuidePresentation> continue_after_corvane(platform::shell::App& app, state::AppStateInner& state,
                                                        platform::Platform& platform) {
    auto presence = driver_install::inspect_virtual_microphone_on(platform)();
    if (!presence)
        return failure(fmt::format("Failed to verify the virtual microphone: {}", presence.error().message()));
    // An installed driver without an endpoint name is not enough; both must be there before setup
    // goes on.
    if (!presence->installed || !presence->endpoint_name) {
        return failure("The virtual microphone is not ready yet. Restart your computer, then reopen Ostrelle.");
    }
    auto settings = config::load_config(state.app_data_dir, platform);
    if (!settings) return failure(fmt::format("Failed to load onboarding state: {}", settings.error().chain()));
    auto window = app.window("driver");
    if (!window) return failure("Driver setup wizard window was not created at startup");
    if (auto hidden = window->hide(); !hidden)
        return failure(fmt::format("Failed to hide driver setup: {}", hidden.error()));
    announce_driver_installed(app, state);
    send_retry(state);

    // Picks the next window and the reply together: finished onboarding shows the main window and
    // replies None, unfinished onboarding opens the guide and replies Onboarding.
    const bool finished = settings->onboarding.finished();
    auto shown = finished ? show_main_window(app) : open_guide_window(app, true);
    // The setup window is already hidden here, so it is opened again to leave the user a window.
    // The reply carries the first error, not the outcome of reopening; the driver event and the
    // retry are not taken back.
    if (!shown) {
        (void)open_driver_wizard_window(app);
        return failure(shown.error());
    }
    return finished ? GuidePresentation::None : GuidePresentation::Onboarding;
}

CommandResult<std::size_t> close_legacy_ostrelle_and_retry(platform::shell::App& app, state::AppStateInner& state,
                                                           platform::Platform& platform) {
    audio::EngineCommandSender engine = state.engine_commands;
    std::optional<base::Result<std::size_t>> closed;
    auto job = app.runtime().run_blocking(
        [&] { closed = autostart::close_older_instance(platform.processes, platform.paths); });
    if (!job) return failure(fmt::format("Failed to finish closing the older Ostrelle: {}", job.error()));
    // Three separate failures are told apart: the job did not run through, it left no answer, or
    // closing itself failed.
    if (!closed) return failure("Failed to finish closing the older Ostrelle: the job gave no answer");
    if (!*closed) return failure(closed->error().message());
    // Sent only after the closing succeeded. A failed send turns the whole command into an error
    // although the older program is closed by then.
    if (auto sent = engine.send(audio::EngineCommand{audio::EngineCommand::Retry{}}); !sent) {
        return failure("Failed to retry the audio engine: sending on a disconnected channel");
    }
    return **closed;
}

}  // namespace ostrelle::commands

// ---- adapters ----

namespace ostrelle::commands {

namespace {

// The lambdas capture nothing, which lets them convert to the plain function pointer `Adapter`.
// Whatever a body needs therefore has to come from the app or the call.
const CommandSpec kDriverCommands[] = {
    {"install_driver", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         // Must precede `*state`: after a failed lookup the pointer is null and the call is
         // rejected with the recorded text.
         if (!args.ok()) return args.reject();
         finish(call,
                install_driver(app, *state, [](App& shell, bool muted) { tray::refresh_status_menu(shell, muted); }));
     }},
    {"continue_after_corvane", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, continue_after_corvane(app, *state, *platform));
     }},
    {"close_legacy_ostrelle_and_retry", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         auto closed = close_legacy_ostrelle_and_retry(app, *state, *platform);
         // Converts the count to the type that has an Encoder; map() leaves an error untouched, so
         // finish() still rejects with it.
         finish(call, closed.map([](std::size_t count) { return static_cast<std::uint64_t>(count); }));
     }},
    {"request_microphone_access", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, request_microphone_access(app, *state));
     }},
    {"get_microphone_access", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         // The body returns a bare value, while finish() deduces its type from a CommandResult, so
         // the value is wrapped here.
         finish(call, CommandResult<virtual_mic::MicrophoneAccess>(get_microphone_access(app, *state)));
     }},
    {"open_microphone_privacy_settings", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         // CommandResult<void> is the same type as CommandStatus, so this picks the non-template
         // finish().
         finish(call, open_microphone_privacy_settings(app, *state));
     }},
    {"reopen_app", Mode::Sync,
     [](App& app, Call&) {
         // The program restarts; the page is not answered.
         reopen_app(app);
     }},
};

}  // namespace

// The span points into the static array and stays valid for the life of the program.
std::span<const CommandSpec> driver_commands() {
    return kDriverCommands;
}

}  // namespace ostrelle::commands
