// The Windows platform: every facility of the system itself, on the steady clock.
#pragma once

#include "platform/platform.h"

namespace ostrelle::platform::win32 {

// One per process, built on first use and never destroyed.
Platform& system_platform();

}  // namespace ostrelle::platform::win32
