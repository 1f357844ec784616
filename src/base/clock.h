// Every timed wait in the project goes through a Clock, so that tests can drive time with a
// ManualClock and see time-dependent behaviour exactly and instantly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace ostrelle::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;

    // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or `deadline` has passed
    // by this clock. Returns `ready()` as last evaluated with the lock held. `ready` is called
    // with the lock held; the lock may be released and re-taken while waiting.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& ready) = 0;

    // Waits on `cv` without a deadline; the same as the real condition variable wait, kept here so
    // that waits with and without a deadline read alike.
    static void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     const std::function<bool()>& ready);

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
                  const std::function<bool()>& ready) {
        return wait_until(lock, cv, deadline_after(timeout), ready);
    }

    void sleep_until(TimePoint deadline);
    void sleep_for(Duration d) { sleep_until(deadline_after(d)); }

    // now() + d without overflowing for very long durations.
    TimePoint deadline_after(Duration d) const;
};

// The process's steady clock.
Clock& steady_clock();

// A clock that moves only when told. advance() and set() wake every wait on this clock so that
// waiters re-check their deadlines.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
    ~ManualClock() override;

    TimePoint now() const override { return TimePoint(Duration(now_ns_.load(std::memory_order_acquire))); }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& ready) override;

    void advance(Duration d);
    void set(TimePoint t);

    // Blocks the calling thread (in real time) until at least `count` waits with a deadline are
    // pending on this clock. Lets a test advance time only once the code under test is waiting.
    void await_waiters(std::size_t count) const;
    std::size_t waiter_count() const;

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
    };
    void wake_all();

    std::atomic<Duration::rep> now_ns_;
    mutable std::mutex registry_mutex_;
    mutable std::condition_variable registry_cv_;
    std::vector<Waiter*> waiters_;
};

}  // namespace ostrelle::base
