/*
 * Creates events and waitable timers and waits until one of several is signalled. Each object
 * wraps a kernel handle, which wait_any collects into an array for a single system wait. Durations
 * are rounded up to the system's units, so that rounding never shortens a wait, and failures come
 * back as values carrying the system's error.
 */
#include "platform/win32/win32_sync.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "platform/win32/native_waitable.h"
#include "platform/win32/win32_util.h"

// Older headers lack the flag; its value is fixed by the system's documentation.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace ostrelle::platform::win32 {

namespace {

template <class Unit>
long long ceil_count(base::Duration d) {
    return std::chrono::ceil<Unit>(d).count();
}

class Win32Timer final : public WaitableTimer, public NativeWaitable {
public:
    using NativeWaitable::NativeWaitable;

    SystemStatus arm(base::Duration due, base::Duration period) override {
        using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;  // 100 ns
        // Periods have whole milliseconds only: 1.5 ms becomes 2. A period of zero makes the timer
        // fire once.
        const long long period_ms = ceil_count<std::chrono::milliseconds>(period);
        if (due < base::Duration::zero() || period_ms < 0 || period_ms > std::numeric_limits<LONG>::max()) {
            return failure(ERROR_INVALID_PARAMETER);
        }
        LARGE_INTEGER relative;
        // A negative due time is relative to now.
        relative.QuadPart = -std::max<long long>(ceil_count<Ticks>(due), 1);
        // The tick count was held to at least 1 because zero would be read as an absolute time; a
        // due time of 1 ms is passed as -10'000.
        if (!SetWaitableTimer(native_handle(), &relative, static_cast<LONG>(period_ms), nullptr, nullptr, FALSE)) {
            return last_failure();
        }
        return {};
    }

    // Stops a pending timer but does not change its state: one already signalled stays so.
    SystemStatus cancel() override {
        if (!CancelWaitableTimer(native_handle())) return last_failure();
        return {};
    }
};

// No time-out waits for ever, and zero or less only polls. Rounding up turns 0.2 ms into 1, where
// 0 would make a waiting loop spin.
DWORD timeout_ms(std::optional<base::Duration> timeout) {
    if (!timeout) return INFINITE;
    if (*timeout <= base::Duration::zero()) return 0;
    const auto ms = ceil_count<std::chrono::milliseconds>(*timeout);
    // INFINITE is a value of its own; a long finite wait stays finite.
    return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

SystemResult<std::shared_ptr<Event>> Win32Sync::create_event(bool manual_reset, bool initially_set) {
    HANDLE handle = CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE, nullptr);
    if (is_missing(handle)) return last_failure();
    return std::shared_ptr<Event>(std::make_shared<Win32Event>(handle));
}

// If the system refuses the high-resolution flag, the error is returned; there is no fallback to
// an ordinary timer.
SystemResult<std::shared_ptr<WaitableTimer>> Win32Sync::create_waitable_timer(bool high_resolution) {
    const DWORD flags = high_resolution ? CREATE_WAITABLE_TIMER_HIGH_RESOLUTION : 0;
    HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
    if (is_missing(handle)) return last_failure();
    return std::shared_ptr<WaitableTimer>(std::make_shared<Win32Timer>(handle));
}

// Returns the index of the signalled handle within the caller's span, the lowest one if several
// are signalled. An empty span, or more than MAXIMUM_WAIT_OBJECTS handles, is refused.
WaitOutcome Win32Sync::wait_any(std::span<Waitable* const> handles, std::optional<base::Duration> timeout) {
    if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) {
        return WaitOutcome::failed(system_error(ERROR_INVALID_PARAMETER));
    }
    HANDLE raw[MAXIMUM_WAIT_OBJECTS];
    for (std::size_t i = 0; i < handles.size(); ++i) {
        raw[i] = native_handle_of(handles[i]);
        if (raw[i] == nullptr) return WaitOutcome::failed(system_error(ERROR_INVALID_HANDLE));
    }
    const auto count = static_cast<DWORD>(handles.size());
    const DWORD result = WaitForMultipleObjects(count, raw, FALSE, timeout_ms(timeout));
    // WAIT_OBJECT_0 is 0, so with three handles the results 0 to 2 are indexes.
    if (result < WAIT_OBJECT_0 + count) return WaitOutcome::signalled(result - WAIT_OBJECT_0);
    if (result == WAIT_TIMEOUT) return WaitOutcome::timed_out();
    // An abandoned mutex is reported as a failure, not as a signal.
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
        return WaitOutcome::failed(system_error(ERROR_ABANDONED_WAIT_0));
    }
    return WaitOutcome::failed(system_error(GetLastError()));
}

}  // namespace ostrelle::platform::win32
