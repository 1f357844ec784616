// Events, waitable timers and wait_any of the simulated machine. All of them share one lock and
// one condition variable (the machine's "kernel"), and timers are due on the machine's Clock: with
// a ManualClock a timer due at t is signalled when the clock reaches t, and a waiting thread wakes
// when the clock passes its time-out or the next due time of a timer it waits on.
#pragma once

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "platform/sim/faults.h"
#include "platform/sync.h"

namespace ostrelle::platform::sim {

class SimSync final : public Sync {
public:
    // Fault keys (see faults.h).
    static constexpr FaultKey kCreateEvent{"sync.create_event"};
    static constexpr FaultKey kSetEvent{"sync.set_event"};
    static constexpr FaultKey kResetEvent{"sync.reset_event"};
    static constexpr FaultKey kCreateTimer{"sync.create_timer"};
    static constexpr FaultKey kArmTimer{"sync.arm_timer"};
    static constexpr FaultKey kCancelTimer{"sync.cancel_timer"};
    static constexpr FaultKey kWaitAny{"sync.wait_any"};

    // The most handles one wait takes, as on Windows.
    static constexpr std::size_t kMaxWaitObjects = 64;

    SimSync(base::Clock& clock, Faults& faults, bool high_resolution_timer);
    ~SimSync() override;

    // Whether the machine offers high-resolution waitable timers. Without them, asking for one
    // fails with the invalid-parameter error, as older systems answer the unknown flag.
    void set_high_resolution_timer(bool available) { high_resolution_timer_.store(available); }
    bool high_resolution_timer() const { return high_resolution_timer_.load(); }

    SystemResult<std::shared_ptr<Event>> create_event(bool manual_reset, bool initially_set) override;
    SystemResult<std::shared_ptr<WaitableTimer>> create_waitable_timer(bool high_resolution) override;
    WaitOutcome wait_any(std::span<Waitable* const> handles, std::optional<base::Duration> timeout) override;

    struct Kernel;

private:
    base::Clock& clock_;
    Faults& faults_;
    std::atomic<bool> high_resolution_timer_;
    std::shared_ptr<Kernel> kernel_;
};

}  // namespace ostrelle::platform::sim
