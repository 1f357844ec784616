// Everything corvane reaches of Windows, one seam per call family (setup_common/): the Windows
// build hands it the system's, the Linux build the simulated machine's.
#pragma once

#include "setup_common/audio_policy.h"
#include "setup_common/child_process.h"
#include "setup_common/elevation.h"
#include "setup_common/setup_api.h"
#include "setup_common/setup_files.h"
#include "setup_common/timing.h"

namespace ostrelle::corvane {

struct CorvaneSystem {
    setup::Console& console;
    setup::Elevation& elevation;
    setup::ChildProcesses& children;
    setup::StagingFiles& staging;
    setup::AudioSystem& audio;
    setup::SetupApi& setup_api;
    setup::Timing& timing;
};

}  // namespace ostrelle::corvane
