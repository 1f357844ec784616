// corvane's spine: the command line, exactly one road, one report line (or the usage text) and the
// exit code, which the caller hands to ExitProcess.
#pragma once

#include <cstdint>

#include "corvane/core/command_line.h"
#include "corvane/core/report.h"
#include "corvane/core/staging.h"
#include "corvane/core/system.h"

namespace ostrelle::corvane {

// The exit code of a run whose output could not be written; no report uses it.
inline constexpr std::int32_t kPrintFailedExitCode = 2;

// The road of one recognised command (or usage error), without printing.
SetupOutcome run_command(CorvaneSystem& system, Payload payload,
                         const std::variant<CorvaneCommand, UsageError>& command);

// Writes the report line (or the usage text); the process exit code.
std::int32_t print_outcome(setup::Console& console, const SetupOutcome& outcome);

// The whole run: reads the command line, runs, prints.
std::int32_t corvane_main(CorvaneSystem& system, Payload payload);

}  // namespace ostrelle::corvane
