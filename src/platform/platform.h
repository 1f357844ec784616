// The platform layer as the program sees it: one object with every facility. The Linux build
// gets it from a simulated machine (sim/), the Windows build from the system (win32/).
#pragma once

#include "base/clock.h"
#include "platform/audio_devices.h"
#include "platform/device_io.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/input.h"
#include "platform/mmcss.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace ostrelle::platform {

struct Platform {
    base::Clock& clock;
    Sync& sync;
    Mmcss& mmcss;
    DynamicLibraries& libraries;
    Environment& environment;
    Paths& paths;
    Registry& registry;
    Processes& processes;
    DeviceIo& device_io;
    Files& files;
    Threads& threads;
    InstallerLauncher& installer;
    AudioDevices& audio_devices;
    Input& input;
};

}  // namespace ostrelle::platform
