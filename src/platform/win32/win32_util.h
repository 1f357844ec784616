// Small helpers shared by the win32 parts: UTF-8/UTF-16 conversion, the system's errors and an
// owned kernel handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/system_error.h"

namespace ostrelle::platform::win32 {

// Lossy both ways (base/utf.h): invalid input becomes U+FFFD rather than failing a system call.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for `code`, as "<text> (os error N)".
base::Error error(DWORD code);
// The calling thread's last error, read first thing.
inline base::Error last_error() {
    return error(GetLastError());
}

// The same for calls whose callers tell codes apart (registry, process table).
SystemError system_error(DWORD code);
inline tl::unexpected<SystemError> failure(DWORD code) {
    return tl::unexpected<SystemError>(system_error(code));
}
inline tl::unexpected<SystemError> last_failure() {
    return failure(GetLastError());
}

// The system answers "no handle" with either of two values, depending on the call.
inline bool is_missing(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() {
        // A failure to close cannot be acted on.
        if (!is_missing(handle_)) CloseHandle(handle_);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace ostrelle::platform::win32
