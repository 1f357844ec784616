// The platform of this process: on Linux a simulated machine built from the OSTRELLE_SIM
// description (on the steady clock), on Windows the system itself. Built on first use.
#pragma once

#include "base/error.h"
#include "platform/platform.h"

namespace ostrelle::platform {

// The same answer on every call; an error says why the platform could not be built (for example
// a description file that does not load). The Platform lives until the process ends.
base::Result<Platform*> host();

}  // namespace ostrelle::platform
