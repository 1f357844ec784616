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

// Writes out the log that `services` (made by program_setup_services) started and ends its writer;
// lines logged later are dropped. For the end of the process, where the services stay alive because
// the threads they started still run.
void close_program_log(SetupServices& services);

// Registers in the shell's state store what commands fetch besides the shared state: the mute
// shell, the start-at-log-in application record and the updater plug-in. Before start-up runs.
void register_command_services(platform::shell::App& app, platform::Platform& platform);

}  // namespace ostrelle::app
