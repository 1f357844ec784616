// The one owner of a Windows kernel handle (events, timers, files, threads, processes, snapshots):
// closed with CloseHandle when the owner ends, unless released first.
#pragma once

#include <windows.h>

#include <utility>

namespace ostrelle::platform::win32 {

// The system answers "no handle" with either of two values, depending on the call.
inline bool is_missing(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    // A failure to close here cannot be acted on; close() reports it where it matters.
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return !is_missing(handle_); }

    // Gives the handle up without closing it.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // Closes the held handle (if any) and holds `handle` instead.
    void reset(HANDLE handle = nullptr) {
        const HANDLE old = std::exchange(handle_, handle);
        if (!is_missing(old)) CloseHandle(old);
    }
    // Closes now and returns the system's code for the outcome (ERROR_SUCCESS when it closed or
    // nothing was held): closing a written file can report a deferred write error.
    DWORD close() {
        const HANDLE old = release();
        if (is_missing(old)) return ERROR_SUCCESS;
        return CloseHandle(old) ? ERROR_SUCCESS : GetLastError();
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace ostrelle::platform::win32
