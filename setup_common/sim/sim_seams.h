// The simulated implementation of each seam, for one process of a program (sim_setup.h).
#pragma once

#include <memory>

#include "setup_common/sim/sim_setup.h"

namespace ostrelle::setup::sim {

// The driver installation of newdev on the simulated machine: reads the INF's models, files,
// registry and service sections, copies the image, publishes the INF in the driver store, and
// starts the real driver on every enabled present device with the hardware id.
WinResult<bool> install_package(SimSetup& setup, std::u16string_view hardware_id, std::u16string_view inf_path);
// The driver of a device node starts or stops with the node (the machine's one driver).
WinStatus start_node_driver(SimSetup& setup, std::u16string_view instance_id);
void stop_node_driver(SimSetup& setup, std::u16string_view instance_id);

std::unique_ptr<SetupApi> make_setup_api(SimSetup& setup);
std::unique_ptr<Services> make_services(SimSetup& setup);
std::unique_ptr<Elevation> make_elevation(SimSetup& setup, SimProcess& process);
std::unique_ptr<ChildProcesses> make_children(SimSetup& setup, SimProcess& process);
std::unique_ptr<Console> make_console(SimProcess& process);
std::unique_ptr<StagingFiles> make_staging_files(SimSetup& setup);
std::unique_ptr<SystemFiles> make_system_files(SimSetup& setup, SimProcess& process);
std::unique_ptr<AudioSystem> make_audio_system(SimSetup& setup);
std::unique_ptr<WaveRegistry> make_wave_registry(SimSetup& setup);
std::unique_ptr<Boxes> make_boxes(SimSetup& setup, SimProcess& process);
std::unique_ptr<Timing> make_timing(SimSetup& setup);

}  // namespace ostrelle::setup::sim
