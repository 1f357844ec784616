// A coalescing wake-up: ring() from any thread never blocks (a real-time callback may call it),
// and any number of rings before a wait count as one. Meant for one waiting thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace ostrelle::base {

class Doorbell {
public:
    Doorbell() = default;
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring();

    // Blocks until the bell has been rung since the last wait that returned true; consumes it.
    void wait();
    // As wait(), giving up at `deadline` by `clock`. Returns false on time-out. With the steady
    // clock this waits on the address; with any other clock (a ManualClock in tests) it waits
    // through the clock so that advancing the clock ends the wait.
    bool wait_until(Clock& clock, TimePoint deadline);
    bool wait_for(Clock& clock, Duration timeout) { return wait_until(clock, clock.deadline_after(timeout)); }

    // Consumes a pending ring without waiting; true if there was one.
    bool try_take();

private:
    std::atomic<std::uint32_t> rung_{0};
    std::atomic<std::uint32_t> address_waiters_{0};
    // Only for waits through a non-steady clock; ring() touches the lock only while such a wait
    // is pending, which happens in tests alone.
    std::atomic<std::uint32_t> clock_waiters_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace ostrelle::base
