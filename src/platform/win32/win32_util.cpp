/*
 * Turns Windows error codes into SystemError through os::system_error, for win32 code and, via
 * describe_system_error, for platform-neutral callers.
 */
#include "platform/win32/win32_util.h"

#include "platform/os.h"

namespace ostrelle::platform::win32 {

SystemError system_error(DWORD code) {
    return os::system_error(code);
}

}  // namespace ostrelle::platform::win32

namespace ostrelle::platform {

SystemError describe_system_error(std::uint32_t code) {
    return win32::system_error(code);
}

}  // namespace ostrelle::platform
