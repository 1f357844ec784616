// The platform tests that run on both machines use: on Linux a simulated machine on the steady
// clock (with a temporary root), on Windows the system itself. Real time in both.
#pragma once

#include "platform/platform.h"

namespace ostrelle::testing {

platform::Platform& native_platform();

// Whether this Windows build runs under Wine, whose stubs answer some calls differently from
// Windows (MMCSS registers any named task); false on Linux.
bool running_under_wine();

}  // namespace ostrelle::testing
