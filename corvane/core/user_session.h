// The elevation test, the "runas" relaunch of corvane, and the two roads of a plain install or
// uninstall, which start the elevated copy and map its exit code.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/core/report.h"
#include "corvane/core/system.h"

namespace ostrelle::corvane {

inline constexpr std::chrono::seconds kSettlingPause{6};

// With `examine` false: not elevated, at once.
setup::HrResult<bool> is_process_elevated(setup::Elevation& elevation, bool examine);

// Starts "<exe> <action> --elevated-child" hidden through "runas" in the executable's directory and
// waits for it; its exit code (a negative one counts as `fallback_code`).
tl::expected<std::int32_t, SetupError> relaunch_elevated(setup::Elevation& elevation, std::string_view action,
                                                         std::int32_t fallback_code);

CorvaneHelperReport install_from_user_session(CorvaneSystem& system);
CorvaneHelperReport uninstall_from_user_session(CorvaneSystem& system);

// A finished report unchanged, or the report of a failure with a fresh probe of the interface.
SetupOutcome setup_error_report(CorvaneSystem& system, std::string_view action, std::int32_t failure_code,
                                tl::expected<CorvaneHelperReport, SetupError> result);

}  // namespace ostrelle::corvane
