// Running vantrel from the staging directory, waiting for the driver's interface to appear or
// vanish, and deciding the report of the elevated run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/probe.h"
#include "corvane/core/report.h"
#include "corvane/core/staging.h"
#include "corvane/core/system.h"

namespace ostrelle::corvane {

inline constexpr std::size_t kOutputCap = 4000;
inline constexpr std::chrono::milliseconds kProbeInterval{500};
inline constexpr std::chrono::seconds kInterfaceDeadline{30};

// Lossy UTF-8, trimmed of white space at both ends; absent when nothing is left; over 4,000 bytes
// cut to 4,000 characters followed by "...".
std::optional<std::string> clean_child_output(std::string_view bytes);

// One argument as the C runtime reads it back: in quotes when it is empty or holds a blank or a
// tab, with backslashes doubled before a quote.
std::u16string quote_argument(std::u16string_view argument);
// The program in quotes, then each argument after a blank, quoted as the C runtime reads it back.
std::u16string manager_command_line(std::u16string_view program, const std::vector<std::u16string>& arguments);

// Probes at once, then every 500 ms until the wanted state or 30 s on the monotonic clock; the
// state of the last probe.
InterfaceState wait_for_interface(CorvaneSystem& system, bool want_present);

// The staged payload is removed before this returns, whatever the outcome.
tl::expected<CorvaneHelperReport, SetupError> run_driver_manager(CorvaneSystem& system, std::string_view action,
                                                                 StagedPayload payload);

}  // namespace ostrelle::corvane
