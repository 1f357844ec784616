// Kernel wait objects: auto- and manual-reset events, waitable timers, and a wait on several of
// them at once that reports the lowest signalled index and consumes only that one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "platform/system_error.h"

namespace ostrelle::platform {

class Waitable {
public:
    virtual ~Waitable() = default;
};

class Event : public Waitable {
public:
    virtual SystemStatus set() = 0;
    virtual SystemStatus reset() = 0;
};

class WaitableTimer : public Waitable {
public:
    // First expiry `due` from now, then every `period` (zero: one-shot).
    virtual SystemStatus arm(base::Duration due, base::Duration period) = 0;
    virtual SystemStatus cancel() = 0;
};

struct WaitOutcome {
    enum class Kind { Signalled, TimedOut, Failed };
    Kind kind = Kind::TimedOut;
    std::size_t index = 0;     // the lowest signalled handle, when Signalled
    SystemError error;         // when Failed

    static WaitOutcome signalled(std::size_t i) { return {Kind::Signalled, i, {}}; }
    static WaitOutcome timed_out() { return {Kind::TimedOut, 0, {}}; }
    static WaitOutcome failed(SystemError e) { return {Kind::Failed, 0, std::move(e)}; }
};

class Sync {
public:
    virtual ~Sync() = default;

    // Unnamed event with default security.
    virtual SystemResult<std::shared_ptr<Event>> create_event(bool manual_reset, bool initially_set) = 0;
    // Unnamed timer with all access rights; `high_resolution` asks for the high-resolution flag.
    virtual SystemResult<std::shared_ptr<WaitableTimer>> create_waitable_timer(bool high_resolution) = 0;

    // Waits until one of `handles` is signalled (the lowest index wins; an auto-reset object is
    // consumed, the others are left as they are) or `timeout` has passed. No timeout: wait forever.
    virtual WaitOutcome wait_any(std::span<Waitable* const> handles, std::optional<base::Duration> timeout) = 0;
};

}  // namespace ostrelle::platform
