#include "platform/win32/system_platform.h"

#include "platform/win32/win32_environment.h"
#include "platform/win32/win32_libraries.h"
#include "platform/win32/win32_mmcss.h"
#include "platform/win32/win32_paths.h"
#include "platform/win32/win32_sync.h"

namespace ostrelle::platform::win32 {

namespace {

struct SystemPlatform {
    Win32Sync sync;
    Win32Mmcss mmcss;
    Win32Libraries libraries;
    Win32Environment environment;
    Win32Paths paths;
    Platform platform{base::steady_clock(), sync, mmcss, libraries, environment, paths};
};

}  // namespace

Platform& system_platform() {
    // Never destroyed: threads may use the platform while the process exits.
    static SystemPlatform* instance = new SystemPlatform();
    return instance->platform;
}

}  // namespace ostrelle::platform::win32
