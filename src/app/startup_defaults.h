// At the end of start-up: switch on in the engine each processing feature that config.toml has on
// and the shared state shows off, and tell the pages. Never switches a feature off.
#pragma once

#include "platform/platform.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"

namespace ostrelle::app {

void apply_startup_processing_defaults(platform::shell::App& app, state::AppStateInner& state,
                                       platform::Platform& platform);

}  // namespace ostrelle::app
