/*
 * Gives callers the process-wide Windows platform, so this lookup cannot fail.
 */
#include "platform/host.h"
#include "platform/win32/system_platform.h"

namespace ostrelle::platform {

base::Result<Platform*> host() {
    return &win32::system_platform();
}

}  // namespace ostrelle::platform
