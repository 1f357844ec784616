// Moving between the windows, the first-run onboarding, the start-up options, the theme and the
// pages' own log lines. The five window operations are shared with the tray, the second launch,
// the setup routine and the driver commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "autostart/start_at_login.h"
#include "base/json.h"
#include "commands/dispatch.h"
#include "config/app_config.h"
#include "platform/platform.h"
#include "platform/shell/shell.h"

namespace ostrelle::commands {

inline constexpr std::string_view kDriverManagedText =
    "Virtual microphone driver setup is managed by your organization. Contact your IT administrator for assistance.";

enum class GuidePresentation : std::uint8_t { None, DriverRecovery, Onboarding };
// "none", "driver_recovery", "onboarding".
std::string_view guide_presentation_name(GuidePresentation presentation);

// --- Shared window operations --------------------------------------------------------------------

CommandResult<void> show_main_window(platform::shell::App& app);
// Stores `initial` as the pending onboarding outcome (when the shared state is registered).
CommandResult<void> open_guide_window(platform::shell::App& app, bool initial);
CommandResult<void> open_driver_wizard_window(platform::shell::App& app);
// Reads the settings through the platform registered in the state store (the process's before).
CommandResult<GuidePresentation> maybe_open_initial_setup(platform::shell::App& app, bool allowed);
CommandResult<GuidePresentation> maybe_open_initial_setup(platform::shell::App& app, state::AppStateInner& state,
                                                          platform::Platform& platform, bool allowed);
CommandResult<void> open_external_url(platform::shell::App& app, std::string_view url);

// --- Onboarding ----------------------------------------------------------------------------------

// {"current_version", "version_seen", "result", "exited_at", "seen"}.
base::Json onboarding_state_json(const config::OnboardingConfig& onboarding);
// {"initial": pending}.
base::Json get_guide_presentation(state::AppStateInner& state);
CommandResult<config::OnboardingConfig> get_onboarding_state(state::AppStateInner& state, platform::Platform& platform);
CommandResult<config::OnboardingConfig> dismiss_onboarding(state::AppStateInner& state, platform::Platform& platform);
CommandResult<config::OnboardingConfig> complete_onboarding(state::AppStateInner& state, platform::Platform& platform);

// --- Start-up options --------------------------------------------------------------------------------

CommandResult<autostart::StartOnBootStatus> get_start_on_boot(state::AppStateInner& state,
                                                              const autostart::AutostartApp& autostart_app,
                                                              platform::Platform& platform);
CommandResult<autostart::StartOnBootStatus> set_start_on_boot(state::AppStateInner& state,
                                                              const autostart::AutostartApp& autostart_app,
                                                              platform::Platform& platform, bool enabled);
CommandResult<bool> get_start_minimized(state::AppStateInner& state, platform::Platform& platform);
CommandResult<void> set_start_minimized(state::AppStateInner& state, platform::Platform& platform, bool enabled);
CommandResult<void> open_login_items_settings(platform::shell::App& app, state::AppStateInner& state);

// --- Theme -------------------------------------------------------------------------------------------

CommandResult<config::ThemePreference> get_theme_preference(state::AppStateInner& state, platform::Platform& platform);
CommandResult<void> set_theme_preference(platform::shell::App& app, state::AppStateInner& state,
                                         platform::Platform& platform, config::ThemePreference preference);

// --- The pages' log lines ------------------------------------------------------------------------------

// `caller` is the label the shell authenticated for the calling page; `window` is what the page
// says of itself. The stack follows the error on lines of its own; the log's line format keeps
// page text from forging lines.
void log_frontend_log(std::string_view caller, std::string_view window, std::string_view message);
void log_frontend_warn(std::string_view caller, std::string_view window, std::string_view message);
void log_frontend_error(std::string_view caller, std::string_view window, std::string_view error,
                        const std::optional<std::string>& stack);

}  // namespace ostrelle::commands
