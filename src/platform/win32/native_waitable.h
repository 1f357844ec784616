// What Win32Sync::wait_any can wait on: any waitable of the Windows build that owns a kernel
// handle, whichever facility made it (events and timers of sync, the event device I/O hands to a
// driver). Waitables without a handle are refused with the invalid-handle error.
#pragma once

#include "platform/sync.h"
#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

class NativeWaitable {
public:
    // Takes ownership of `handle`; it is closed with the object.
    explicit NativeWaitable(HANDLE handle) : handle_(handle) {}
    virtual ~NativeWaitable() = default;
    NativeWaitable(const NativeWaitable&) = delete;
    NativeWaitable& operator=(const NativeWaitable&) = delete;

    HANDLE native_handle() const { return handle_.get(); }

private:
    UniqueHandle handle_;
};

// The handle to wait on for `object`, or null when it is not a NativeWaitable.
HANDLE native_handle_of(const Waitable* object);

// An event of the system, auto- or manual-reset as it was created.
class Win32Event final : public Event, public NativeWaitable {
public:
    using NativeWaitable::NativeWaitable;

    SystemStatus set() override;
    SystemStatus reset() override;
};

}  // namespace ostrelle::platform::win32
