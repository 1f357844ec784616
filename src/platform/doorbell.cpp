#include "platform/doorbell.h"

#include "platform/os.h"

namespace ostrelle::platform {

using base::Clock;
using base::Duration;
using base::steady_clock;
using base::TimePoint;

void Doorbell::ring() {
    // Every decision below rests on a read-modify-write, never on a plain load: a load may still see
    // a ring that the waiter has just taken, and returning on it would strand whatever the caller
    // published before ringing. A successful exchange of the word with itself counts as such a read.
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (state >= kClockWaiter) {
            // A clock waiter looks at the ring only with the lock held, so it cannot return (and
            // free the bell) before this unlocks; the unlock is the last use.
            std::lock_guard<std::mutex> g(mutex_);
            state_.fetch_or(kRung, std::memory_order_seq_cst);
            cv_.notify_all();
            return;
        }
        if (state_.compare_exchange_weak(state, state | kRung, std::memory_order_seq_cst)) break;
    }
    if ((state & kRung) != 0) return;
    // The bell may be gone from here on: only its address goes to the system.
    if ((state & kAddressWaiters) != 0) os::wake_all_on_address(state_);
}

bool Doorbell::try_take() {
    return (state_.fetch_and(~kRung, std::memory_order_acq_rel) & kRung) != 0;
}

void Doorbell::wait() {
    while (!try_take()) {
        add(kAddressWaiter);
        // Sleeps only while the word is unchanged: a ring (or another waiter) in between returns.
        const std::uint32_t seen = state_.load(std::memory_order_seq_cst);
        if ((seen & kRung) == 0) os::wait_on_address(state_, seen);
        remove(kAddressWaiter);
    }
}

bool Doorbell::wait_until(Clock& clock, TimePoint deadline) {
    if (try_take()) return true;
    if (&clock == &steady_clock()) {
        if (deadline == TimePoint::max()) {
            wait();
            return true;
        }
        for (;;) {
            const Duration left = deadline - clock.now();
            if (left <= Duration::zero()) return try_take();
            add(kAddressWaiter);
            const std::uint32_t seen = state_.load(std::memory_order_seq_cst);
            if ((seen & kRung) == 0) os::wait_on_address_for(state_, seen, left);
            remove(kAddressWaiter);
            if (try_take()) return true;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    add(kClockWaiter);
    // The clock may ask again after a ring was taken; the ring counts once.
    bool taken = false;
    clock.wait_until(lock, cv_, deadline, [&] { return taken = taken || try_take(); });
    remove(kClockWaiter);
    return taken;
}

}  // namespace ostrelle::platform
