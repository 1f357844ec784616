// Everything vantrel reaches of Windows, one seam per call family (setup_common/).
#pragma once

#include "setup_common/boxes.h"
#include "setup_common/services.h"
#include "setup_common/setup_api.h"
#include "setup_common/setup_files.h"
#include "setup_common/timing.h"
#include "setup_common/wave_registry.h"

namespace ostrelle::vantrel {

struct VantrelSystem {
    setup::Boxes& boxes;
    setup::SetupApi& setup_api;
    setup::Services& services;
    setup::SystemFiles& files;
    setup::WaveRegistry& wave;
    setup::Timing& timing;
};

}  // namespace ostrelle::vantrel
