#include "base/clock.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace ostrelle::base {

namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }
};

}  // namespace

void Clock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& ready) {
    cv.wait(lock, ready);
}

TimePoint Clock::deadline_after(Duration d) const {
    const TimePoint start = now();
    const auto headroom = TimePoint::max() - start;
    if (d >= headroom) return TimePoint::max();
    return start + d;
}

void Clock::sleep_until(TimePoint deadline) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    wait_until(lock, cv, deadline, [] { return false; });
}

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

ManualClock::ManualClock(TimePoint start) : now_ns_(start.time_since_epoch().count()) {}

ManualClock::~ManualClock() = default;

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                             const std::function<bool()>& ready) {
    if (ready()) return true;
    if (now() >= deadline) return false;

    // The caller's lock is never held while the registry lock is taken, so advance() may take the
    // registry lock and then each waiter's lock without a lock-order inversion; and a waiter cannot
    // leave (and let its mutex die) while advance() is notifying it.
    Waiter self{lock.mutex(), &cv};
    lock.unlock();
    {
        std::lock_guard<std::mutex> g(registry_mutex_);
        waiters_.push_back(&self);
    }
    registry_cv_.notify_all();
    lock.lock();

    bool result = false;
    for (;;) {
        if (ready()) {
            result = true;
            break;
        }
        if (now() >= deadline) break;
        cv.wait(lock);
    }

    lock.unlock();
    {
        std::lock_guard<std::mutex> g(registry_mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    }
    registry_cv_.notify_all();
    lock.lock();
    return result || ready();
}

void ManualClock::advance(Duration d) {
    now_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    wake_all();
}

void ManualClock::set(TimePoint t) {
    now_ns_.store(t.time_since_epoch().count(), std::memory_order_release);
    wake_all();
}

void ManualClock::wake_all() {
    std::lock_guard<std::mutex> g(registry_mutex_);
    for (Waiter* w : waiters_) {
        // Taking the waiter's mutex orders this wake after its deadline check, so it is not lost.
        std::lock_guard<std::mutex> wl(*w->mutex);
        w->cv->notify_all();
    }
}

void ManualClock::await_waiters(std::size_t count) const {
    std::unique_lock<std::mutex> g(registry_mutex_);
    registry_cv_.wait(g, [&] { return waiters_.size() >= count; });
}

std::size_t ManualClock::waiter_count() const {
    std::lock_guard<std::mutex> g(registry_mutex_);
    return waiters_.size();
}

}  // namespace ostrelle::base
