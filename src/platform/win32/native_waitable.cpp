#include "platform/win32/native_waitable.h"

namespace ostrelle::platform::win32 {

HANDLE native_handle_of(const Waitable* object) {
    // Waitable and NativeWaitable are separate bases: cross-cast to find the handle.
    const auto* native = dynamic_cast<const NativeWaitable*>(object);
    return native == nullptr ? nullptr : native->native_handle();
}

base::Status Win32Event::set() {
    if (!SetEvent(native_handle())) return base::fail(last_error());
    return {};
}

base::Status Win32Event::reset() {
    if (!ResetEvent(native_handle())) return base::fail(last_error());
    return {};
}

}  // namespace ostrelle::platform::win32
