#include "platform/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>

namespace ostrelle::platform {
namespace {

using base::Clock;
using base::ManualClock;
using base::steady_clock;
using base::TimePoint;

using namespace std::chrono_literals;

TEST(Doorbell, SeveralRingsBeforeAWaitCountAsOne) {
    ManualClock clock;
    Doorbell bell;
    bell.ring();
    bell.ring();
    bell.ring();
    EXPECT_TRUE(bell.wait_until(clock, clock.now()));
    EXPECT_FALSE(bell.try_take());
    EXPECT_FALSE(bell.wait_until(clock, clock.now()));
}

TEST(Doorbell, WaitReturnsOnceRungFromAnotherThread) {
    Doorbell bell;
    for (int i = 0; i < 200; ++i) {
        std::thread ringer([&] { bell.ring(); });
        bell.wait();
        ringer.join();
    }
    EXPECT_FALSE(bell.try_take());
}

// Both kinds of clock: the steady one waits on the address, others through the clock.
TEST(Doorbell, TimedWaitReturnsTrueWhenRungInTime) {
    ManualClock manual;
    for (Clock* clock : {static_cast<Clock*>(&manual), &steady_clock()}) {
        Doorbell bell;
        std::atomic<bool> woke{false};
        std::thread waiter([&] { woke = bell.wait_until(*clock, TimePoint::max()); });
        bell.ring();
        waiter.join();
        EXPECT_TRUE(woke);
        EXPECT_FALSE(bell.try_take());
    }
}

TEST(Doorbell, TimedWaitEndsWhenTheManualClockPassesTheDeadline) {
    ManualClock clock;
    Doorbell bell;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = bell.wait_for(clock, 10ms) ? 1 : 0; });
    clock.await_waiters(1);
    clock.advance(10ms);
    waiter.join();
    EXPECT_EQ(result, 0);
    bell.ring();
    EXPECT_TRUE(bell.try_take());
}

TEST(Doorbell, TimedWaitOnTheSteadyClockGivesUp) {
    Doorbell bell;
    EXPECT_FALSE(bell.wait_for(steady_clock(), 2ms));
    bell.ring();
    EXPECT_TRUE(bell.wait_for(steady_clock(), 2ms));
}

// A waiter woken by a ring may destroy the bell at once, while ring() is still returning, so ring()
// must not read the bell once a waiter can see the ring. The sanitizer runs report such a read as a
// use after free (or a race with the free); each way of waiting is tried.
TEST(Doorbell, AWokenWaiterMayDestroyTheBellAtOnce) {
    ManualClock manual;
    const std::function<void(Doorbell&)> waits[] = {
        [](Doorbell& bell) { bell.wait(); },
        [](Doorbell& bell) { EXPECT_TRUE(bell.wait_until(steady_clock(), steady_clock().deadline_after(10s))); },
        [&](Doorbell& bell) { EXPECT_TRUE(bell.wait_until(manual, TimePoint::max())); },
    };
    for (const auto& wait : waits) {
        for (int i = 0; i < 100; ++i) {
            auto* bell = new Doorbell;
            std::atomic<bool> started{false};
            std::thread waiter([&] {
                started = true;
                wait(*bell);
                delete bell;
            });
            while (!started) std::this_thread::yield();
            bell->ring();  // the last use of the bell on this thread
            waiter.join();
        }
    }
}

// The ringer publishes a value and rings; the taker takes the ring and then reads the value. A
// ring that decides from a stale view of the bell that it is still rung (one the taker has just
// taken) strands the value: nothing will ring for it. The taker never sleeps, so a stranded value
// shows at once as "the ringer's ring for it has returned, yet the bell is not rung and the value
// was not seen", and the test counts such values instead of hanging on them.
TEST(Doorbell, NoValueIsStrandedByARingRacingATake) {
    // 200,000 bursts, or as many as 30 s allow: on a busy machine each burst waits for the other
    // thread's turn, and fewer bursts only make the race less likely to show.
    constexpr std::uint64_t kBursts = 200'000;
    constexpr std::uint64_t kBurst = 3;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<std::uint64_t> total{kBursts * kBurst};
    Doorbell bell;
    std::atomic<std::uint64_t> published{0};  // the ringer's value, a plain store and load
    std::atomic<std::uint64_t> rung{0};       // values whose ring() has returned
    std::atomic<std::uint64_t> seen{0};
    std::uint64_t stranded = 0;
    std::thread taker([&] {
        std::uint64_t last = 0;
        while (last < total.load(std::memory_order_acquire)) {
            if (bell.try_take()) {
                last = published.load(std::memory_order_acquire);
                seen.store(last, std::memory_order_release);
                continue;
            }
            const std::uint64_t done = rung.load(std::memory_order_acquire);
            if (done <= last || bell.try_take()) {
                if (done > last) {
                    last = published.load(std::memory_order_acquire);
                    seen.store(last, std::memory_order_release);
                }
                std::this_thread::yield();
                continue;
            }
            ++stranded;
            last = published.load(std::memory_order_acquire);
            seen.store(last, std::memory_order_release);
        }
    });
    std::uint64_t bursts = 0;
    for (; bursts < kBursts && (bursts % 1000 != 0 || std::chrono::steady_clock::now() < give_up); ++bursts) {
        const std::uint64_t burst = bursts;
        for (std::uint64_t i = 1; i <= kBurst; ++i) {
            const std::uint64_t value = burst * kBurst + i;
            published.store(value, std::memory_order_release);
            bell.ring();
            rung.store(value, std::memory_order_release);
        }
        while (seen.load(std::memory_order_acquire) < (burst + 1) * kBurst) std::this_thread::yield();
    }
    total.store(bursts * kBurst, std::memory_order_release);
    taker.join();
    if (bursts < kBursts) std::printf("%llu bursts in the time allowed\n", static_cast<unsigned long long>(bursts));
    EXPECT_EQ(stranded, 0u);
}

}  // namespace
}  // namespace ostrelle::platform
