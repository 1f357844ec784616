// The program's own SetupServices and ForwarderPorts: the real subsystems, tray, widget, window
// icons and commands behind the seams that the setup routine and the event forwarder use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/event_forwarder.h"
#include "app/setup.h"
#include "platform/platform.h"
#include "platform/shell/shell.h"

namespace ostrelle::app {

// `arguments`: the process's own launch arguments (they decide "--minimized"). The object must
// live as long as the process.
std::unique_ptr<SetupServices> program_setup_services(platform::Platform& platform, std::vector<std::string> arguments);

// Registers in the shell's state store what commands fetch besides the shared state: the mute
// shell, the start-at-log-in application record and the updater plug-in. Before start-up runs.
void register_command_services(platform::shell::App& app, platform::Platform& platform);

}  // namespace ostrelle::app
