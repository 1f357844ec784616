// The platform tests that run on both machines use: on Linux a simulated machine on the steady
// clock (with a temporary root), on Windows the system itself. Real time in both.
#pragma once

#include "platform/platform.h"

namespace ostrelle::testing {

platform::Platform& native_platform();

}  // namespace ostrelle::testing
