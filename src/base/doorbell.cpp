/*
 * Keeps one pending ring in an atomic flag that a successful wait swaps back to zero. Waiters on
 * the steady clock sleep on the flag's address, others on a condition variable through their
 * clock. Each kind announces itself in a counter, so ring() wakes only the kinds present.
 */
#include "base/doorbell.h"

#include "platform/os.h"

namespace ostrelle::base {

void Doorbell::ring() {
    // A ring already pending needs no second wake.
    if (rung_.exchange(1, std::memory_order_seq_cst) != 0) return;
    if (address_waiters_.load(std::memory_order_seq_cst) != 0) platform::os::wake_all_on_address(rung_);
    if (clock_waiters_.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard<std::mutex> g(mutex_);
        cv_.notify_all();
    }
}

bool Doorbell::try_take() {
    return rung_.exchange(0, std::memory_order_acq_rel) != 0;
}

void Doorbell::wait() {
    while (!try_take()) {
        // Counted before sleeping, so that a later ring() sees a waiter to wake.
        address_waiters_.fetch_add(1, std::memory_order_seq_cst);
        platform::os::wait_on_address(rung_, 0);
        address_waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool Doorbell::wait_until(Clock& clock, TimePoint deadline) {
    if (try_take()) return true;
    if (deadline == TimePoint::max() && &clock == &steady_clock()) {
        wait();
        return true;
    }
    if (&clock == &steady_clock()) {
        for (;;) {
            const Duration left = deadline - clock.now();
            // One last take, so a ring arriving right at the deadline still counts.
            if (left <= Duration::zero()) return try_take();
            address_waiters_.fetch_add(1, std::memory_order_seq_cst);
            platform::os::wait_on_address_for(rung_, 0, left);
            address_waiters_.fetch_sub(1, std::memory_order_relaxed);
            if (try_take()) return true;
        }
    }
    clock_waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // try_take() consumes the ring, so `taken` remembers success if the predicate runs again.
        clock.wait_until(lock, cv_, deadline, [&] { return taken = taken || try_take(); });
    }
    clock_waiters_.fetch_sub(1, std::memory_order_relaxed);
    return taken;
}

}  // namespace ostrelle::base
