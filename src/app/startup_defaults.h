// At the end of start-up: switch on in the engine each processing feature that config.toml has on
// and the shared state shows off, and tell the pages. Never switches a feature off.
#pragma once

#include "app/app_state.h"
#include "platform/platform.h"
#include "platform/shell/shell.h"

namespace ostrelle::app {

void apply_startup_processing_defaults(platform::shell::App& app, AppStateInner& state, platform::Platform& platform);

}  // namespace ostrelle::app
