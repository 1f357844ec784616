// The program's own SetupServices and ForwarderPorts: the real subsystems, tray, widget, window
// icons and commands behind the seams that the setup routine and the event forwarder use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/event_forwarder.h"
#include "app/setup.h"
#include "platform/platform.h"

namespace ostrelle::app {

// `arguments`: the process's own launch arguments (they decide "--minimized"). The object must
// live as long as the process.
std::unique_ptr<SetupServices> program_setup_services(platform::Platform& platform, std::vector<std::string> arguments);

}  // namespace ostrelle::app
