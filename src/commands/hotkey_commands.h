// Reading, checking, capturing and applying the global mute shortcut.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "commands/window_commands.h"
#include "hotkey/binding.h"
#include "hotkey/policy/availability.h"
#include "mute_control/mute_control.h"

namespace ostrelle::commands {

// The mute routine as set_hotkey uses it (the caller binds the shell, the engine and the endpoint).
using ApplyMute = std::function<mute_control::MuteResult(mute_control::MuteAction action,
                                                         mute_control::MuteSource source, bool persist)>;

CommandResult<hotkey::HotkeySettings> get_config(state::AppStateInner& state, platform::Platform& platform);
// Nothing when the binding passes the platform's rules, else their text (a reply, not an error).
std::optional<std::string> validate_hotkey_binding(state::AppStateInner& state, const hotkey::HotkeyBinding& binding);
CommandResult<hotkey::HotkeyConflict> check_hotkey_conflict(state::AppStateInner& state,
                                                            const hotkey::HotkeyBinding& binding);
CommandResult<void> begin_hotkey_capture(state::AppStateInner& state);
CommandResult<void> cancel_hotkey_capture(state::AppStateInner& state);
// Applies to the running hotkeys first, then saves; a failed save puts the old settings back and
// leaves config.toml as it was.
CommandResult<void> set_hotkey(state::AppStateInner& state, platform::Platform& platform,
                               hotkey::HotkeySettings settings, const ApplyMute& apply_mute);

}  // namespace ostrelle::commands
