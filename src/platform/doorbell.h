// A coalescing wake-up: ring() from any thread never blocks (a real-time callback may call it),
// and any number of rings before a wait count as one. Meant for one waiting thread.
//
// Lifetime: ring() touches the bell in one atomic operation; after it, it hands only the bell's
// address to the system's wake, which reads no memory. So a waiter woken by a ring may destroy the
// bell at once, while that ring() is still returning. The owner must only make sure that no ring()
// starts after the bell is gone (ringers hold a share of whatever owns it, as a Handover does).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace ostrelle::platform {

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
    // through the clock so that advancing the clock ends the wait, and ring() then takes a short
    // lock.
    bool wait_until(base::Clock& clock, base::TimePoint deadline);
    bool wait_for(base::Clock& clock, base::Duration timeout) {
        return wait_until(clock, clock.deadline_after(timeout));
    }

    // Consumes a pending ring without waiting; true if there was one.
    bool try_take();

    // Whether a ring is pending, without taking it: lets a test tell a waiter that has nothing to
    // do from one about to wake.
    bool rung() const { return (state_.load(std::memory_order_seq_cst) & kRung) != 0; }

private:
    // One word, so that ring() reads and sets everything it needs in one atomic operation: the
    // ring itself, the threads waiting on the address, the threads waiting through a clock.
    static constexpr std::uint32_t kRung = 1;
    static constexpr std::uint32_t kAddressWaiter = 1u << 1;  // count in bits 1..15
    static constexpr std::uint32_t kClockWaiter = 1u << 16;   // count in bits 16..31
    static constexpr std::uint32_t kAddressWaiters = 0x7FFFu << 1;

    void add(std::uint32_t delta) { state_.fetch_add(delta, std::memory_order_seq_cst); }
    void remove(std::uint32_t delta) { state_.fetch_sub(delta, std::memory_order_seq_cst); }

    std::atomic<std::uint32_t> state_{0};
    // Only for waits through a non-steady clock, which happen in tests alone.
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace ostrelle::platform
