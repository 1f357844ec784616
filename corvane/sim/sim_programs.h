// corvane and vantrel as programs of the simulated machine: the payload of the Linux build (the
// package's INF and stand-in bytes for the images) and the two programs registered with SimSetup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/staging.h"
#include "setup_common/sim/sim_setup.h"

namespace ostrelle::corvane::sim {

// Where ostrelle finds corvane: its resource folder's "drivers/tools/corvane.exe".
inline constexpr std::u16string_view kCorvaneImage = u"C:\\Program Files\\Ostrelle\\drivers\\tools\\corvane.exe";

// The package's INF as the build embeds it.
std::string_view package_inf();
// The six payload entries of the Linux build: the INF, and stand-ins whose first bytes name the
// program (the x64 driver manager runs; the x86 one is no program of this machine).
Payload linux_payload();
// The stand-in bytes of the x64 driver image.
std::string_view driver_image_stand_in();

// Registers "corvane" (with `payload`) and "vantrel" with the machine's setup, and writes corvane's
// image at kCorvaneImage when it is missing.
void register_setup_programs(setup::sim::SimSetup& setup, Payload payload);

// A Windows command line whose split gives back `arguments` after the program name.
std::u16string command_line_of(std::u16string_view program, const std::vector<std::string>& arguments);

// Runs corvane as the user would: its own process (not elevated unless the session says so), its
// output in `process`. The exit code.
std::uint32_t run_corvane(setup::sim::SimSetup& setup, const std::vector<std::string>& arguments,
                          setup::sim::SimProcess& process, setup::Console* console = nullptr);

// Places corvane where the installed ostrelle finds it on `machine` (kCorvaneImage) and runs it
// there, in-process on the same machine, whenever a program of the machine starts it; the driver
// already installed is recorded as corvane's package. The setup lives as long as the process.
base::Status install_into_machine(platform::sim::SimMachine& machine);

}  // namespace ostrelle::corvane::sim
