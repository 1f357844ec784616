// Installing the virtual microphone driver, continuing after its setup, closing an older
// installation's program, and Windows' microphone permission for the program.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "commands/encoders.h"
#include "commands/window_commands.h"
#include "driver_install/windows/install_result.h"
#include "virtual_mic/windows/platform_runtime.h"

namespace ostrelle::commands {

// The tray's status-menu refresh with the current mute flag.
using RefreshStatusMenu = std::function<void(platform::shell::App&, bool muted)>;

CommandResult<driver_install::DriverInstallResult> install_driver(platform::shell::App& app,
                                                                  state::AppStateInner& state,
                                                                  const RefreshStatusMenu& refresh_status_menu);
CommandResult<GuidePresentation> continue_after_corvane(platform::shell::App& app, state::AppStateInner& state,
                                                        platform::Platform& platform);
CommandResult<std::size_t> close_legacy_ostrelle_and_retry(platform::shell::App& app, state::AppStateInner& state,
                                                           platform::Platform& platform);

// Asks the provider, swaps the stored value and announces a change to a known value; replies the
// stored value.
virtual_mic::MicrophoneAccess get_microphone_access(platform::shell::App& app, state::AppStateInner& state);
// Nothing when the microphone may be used, else the text that says why not.
CommandResult<void> microphone_access_error(platform::shell::App& app, state::AppStateInner& state);
void announce_microphone_access_change(platform::shell::App& app, virtual_mic::MicrophoneAccess access);
CommandResult<virtual_mic::MicrophoneAccess> request_microphone_access(platform::shell::App& app,
                                                                       state::AppStateInner& state);
CommandResult<void> open_microphone_privacy_settings(platform::shell::App& app, state::AppStateInner& state);
void reopen_app(platform::shell::App& app);

}  // namespace ostrelle::commands
