// config.toml as the setting commands read and write it, failures in the commands' words.
#pragma once

#include <functional>

#include "commands/dispatch.h"
#include "config/app_config.h"
#include "platform/platform.h"
#include "state/app_state.h"

namespace ostrelle::commands {

CommandResult<config::AppConfig> load_settings(state::AppStateInner& state, platform::Platform& platform);
CommandResult<void> save_settings(const config::AppConfig& settings, state::AppStateInner& state,
                                  platform::Platform& platform);
// One read-modify-write under the settings store's lock, so that a change made meanwhile to
// other keys is kept. Returns the record as saved.
CommandResult<config::AppConfig> update_settings(state::AppStateInner& state, platform::Platform& platform,
                                                 const std::function<void(config::AppConfig&)>& change);

}  // namespace ostrelle::commands
