/*
 * Builds the single set of Windows facilities and the Platform that presents them. The first call
 * to system_platform() constructs everything, and later calls return the same object.
 */
#include "platform/win32/system_platform.h"

#include "platform/win32/win32_audio_devices.h"
#include "platform/win32/win32_device_io.h"
#include "platform/win32/win32_environment.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_installer.h"
#include "platform/win32/win32_input.h"
#include "platform/win32/win32_libraries.h"
#include "platform/win32/win32_mmcss.h"
#include "platform/win32/win32_paths.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_sync.h"
#include "platform/win32/win32_threads.h"

namespace ostrelle::platform::win32 {

namespace {

struct SystemPlatform {
    Win32Sync sync;
    Win32Mmcss mmcss;
    Win32Libraries libraries;
    Win32Environment environment;
    Win32Paths paths;
    Win32Registry registry;
    Win32Processes processes;
    Win32DeviceIo device_io;
    Win32Files files;
    Win32Threads threads;
    Win32Installer installer;
    Win32AudioDevices audio_devices;
    Win32Input input;
    // Must stay the last member: its initialiser names the facilities above, and members are
    // constructed in order of declaration. The arguments have to follow the parameter order of
    // Platform.
    Platform platform{base::steady_clock(), sync,      mmcss,     libraries, environment, paths,
                      registry,             processes, device_io, files,     threads,     installer,
                      audio_devices,        input};
};

}  // namespace

// Initialisation of the local static is thread-safe, so concurrent first calls still build one
// instance.
Platform& system_platform() {
    // Never destroyed: threads may use the platform while the process exits.
    static SystemPlatform* instance = new SystemPlatform();
    return instance->platform;
}

}  // namespace ostrelle::platform::win32
