#include "platform/win32/native_waitable.h"

namespace ostrelle::platform::win32 {

HANDLE native_handle_of(const Waitable* object) {
    // Waitable and NativeWaitable are separate bases: cross-cast to find the handle.
    const auto* native = dynamic_cast<const NativeWaitable*>(object);
    return native == nullptr ? nullptr : native->native_handle();
}

SystemStatus Win32Event::set() {
    if (!SetEvent(native_handle())) return last_failure();
    return {};
}

SystemStatus Win32Event::reset() {
    if (!ResetEvent(native_handle())) return last_failure();
    return {};
}

}  // namespace ostrelle::platform::win32
