// Small helpers shared by the win32 parts: the system's errors as SystemError, plus (by inclusion)
// the kit's UTF-16 conversion for wide strings and the one owner of kernel handles.
#pragma once

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace ostrelle::platform::win32 {

// The code with FormatMessageW's text.
SystemError system_error(DWORD code);
inline tl::unexpected<SystemError> failure(DWORD code) {
    return tl::unexpected<SystemError>(system_error(code));
}
// The calling thread's last error, read first thing.
inline tl::unexpected<SystemError> last_failure() {
    return failure(GetLastError());
}

}  // namespace ostrelle::platform::win32
