// The simulated machine behind platform::host() on Linux, for what only a simulated machine can do
// (a recording application, installing or removing the driver while the program runs).
#pragma once

#include "base/error.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::platform::sim {

// The machine host() built (building it on first use); it lives until the process ends.
base::Result<SimMachine*> host_machine();

}  // namespace ostrelle::platform::sim
