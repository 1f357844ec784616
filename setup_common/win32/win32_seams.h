// Every seam of setup_common over the Windows calls it names: the setup tools' Windows builds hand
// these to their cores. No state beyond what one process's calls need.
#pragma once

#include <memory>

#include "setup_common/audio_policy.h"
#include "setup_common/boxes.h"
#include "setup_common/child_process.h"
#include "setup_common/elevation.h"
#include "setup_common/services.h"
#include "setup_common/setup_api.h"
#include "setup_common/setup_files.h"
#include "setup_common/timing.h"
#include "setup_common/wave_registry.h"

namespace ostrelle::setup::win32 {

std::unique_ptr<SetupApi> make_setup_api();
std::unique_ptr<Services> make_services();
std::unique_ptr<Elevation> make_elevation();
std::unique_ptr<ChildProcesses> make_children();
std::unique_ptr<Console> make_console();
std::unique_ptr<StagingFiles> make_staging_files();
std::unique_ptr<SystemFiles> make_system_files();
std::unique_ptr<AudioSystem> make_audio_system();
std::unique_ptr<WaveRegistry> make_wave_registry();
std::unique_ptr<Boxes> make_boxes();
std::unique_ptr<Timing> make_timing();

// A failed call's HRESULT with the thread's COM error information (taken, and so cleared) or the
// system's message for the code.
HrError describe_hresult(std::uint32_t hresult);
// A Win32 error code with the system's message.
OsError describe_os_error(std::uint32_t code);

}  // namespace ostrelle::setup::win32
