// Behaviour of events, timers and wait_any that both machines must share, in real time.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/native_platform.h"

namespace ostrelle::platform {
namespace {

using namespace std::chrono_literals;

// The platform comes from one accessor and isn't built per test, so tests keep apart by making
// their own events and timers.
class SyncBehaviour : public ::testing::Test {
protected:
    Sync& sync = testing::native_platform().sync;
    base::Clock& clock = testing::native_platform().clock;

    // A failure is recorded here and null is returned; a test that can't go on without the event
    // has to assert on the pointer itself.
    std::shared_ptr<Event> event(bool manual_reset = false, bool initially_set = false) {
        auto made = sync.create_event(manual_reset, initially_set);
        EXPECT_TRUE(made) << made.error().text();
        return made ? *made : nullptr;
    }

    // Returns at once but, like a longer wait, takes the signal of an auto-reset event.
    WaitOutcome poll(std::initializer_list<Waitable*> handles) {
        return sync.wait_any(std::span<Waitable* const>(handles.begin(), handles.size()), base::Duration::zero());
    }

    WaitOutcome wait(std::initializer_list<Waitable*> handles, base::Duration timeout) {
        return sync.wait_any(std::span<Waitable* const>(handles.begin(), handles.size()), timeout);
    }
};

::testing::AssertionResult Signalled(const WaitOutcome& outcome, std::size_t index) {
    // On a mismatch the message carries the kind, index and error text, which a plain bool would
    // hide.
    if (outcome.kind == WaitOutcome::Kind::Signalled && outcome.index == index) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "kind " << static_cast<int>(outcome.kind) << " index " << outcome.index
                                         << " error " << outcome.error.text();
}

::testing::AssertionResult TimedOut(const WaitOutcome& outcome) {
    if (outcome.kind == WaitOutcome::Kind::TimedOut) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "kind " << static_cast<int>(outcome.kind) << " index " << outcome.index
                                         << " error " << outcome.error.text();
}

TEST_F(SyncBehaviour, EventsStartAsAskedAndResetAsTheirKindSays) {
    struct Case {
        const char* name;
        bool manual_reset;
        bool initially_set;
        bool set_before;
        bool still_set_after_wait;
    };
    const Case cases[] = {
        {"auto, not set", false, false, false, false},      {"auto, set once", false, false, true, false},
        {"auto, initially set", false, true, false, false}, {"manual, set once", true, false, true, true},
        {"manual, initially set", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = event(c.manual_reset, c.initially_set);
        ASSERT_TRUE(e);
        if (c.set_before) {
            ASSERT_TRUE(e->set());
        }
        // Whether the event was created set or set afterwards makes no difference to the waits
        // that follow.
        const bool starts_set = c.set_before || c.initially_set;
        if (!starts_set) {
            EXPECT_TRUE(TimedOut(poll({e.get()})));
            // An unset event has no signal to take, so the steps below don't apply.
            continue;
        }
        EXPECT_TRUE(Signalled(poll({e.get()}), 0));
        // A manual-reset event stays signalled after a wait and needs reset() before the last poll
        // can time out. An auto-reset event gets there by itself, as the first poll took its
        // signal.
        if (c.still_set_after_wait) {
            EXPECT_TRUE(Signalled(poll({e.get()}), 0));
            ASSERT_TRUE(e->reset());
        }
        EXPECT_TRUE(TimedOut(poll({e.get()})));
    }
}

TEST_F(SyncBehaviour, SeveralSetsBeforeAWaitCountAsOne) {
    auto e = event();
    // An event holds a state, not a count: three sets leave one signal, which the first poll
    // takes.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->set());
    EXPECT_TRUE(Signalled(poll({e.get()}), 0));
    EXPECT_TRUE(TimedOut(poll({e.get()})));
}

TEST_F(SyncBehaviour, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    auto a = event();
    auto b = event();
    auto c = event();
    // The event at index 2 is set before the one at index 1, so a wait that went by the order of
    // setting would return 2 first. The second poll gets 2 because the first left that event
    // alone.
    ASSERT_TRUE(c->set());
    ASSERT_TRUE(b->set());
    EXPECT_TRUE(Signalled(poll({a.get(), b.get(), c.get()}), 1));
    EXPECT_TRUE(Signalled(poll({a.get(), b.get(), c.get()}), 2));
    EXPECT_TRUE(TimedOut(poll({a.get(), b.get(), c.get()})));
}

TEST_F(SyncBehaviour, ManualResetEventAheadKeepsWinningAndLeavesTheOthersSet) {
    auto manual = event(/*manual_reset=*/true);
    auto automatic = event();
    ASSERT_TRUE(manual->set());
    ASSERT_TRUE(automatic->set());
    EXPECT_TRUE(Signalled(poll({manual.get(), automatic.get()}), 0));
    EXPECT_TRUE(Signalled(poll({manual.get(), automatic.get()}), 0));
    // Polled alone, the auto-reset event is still set, which shows that the two waits won by index
    // 0 took nothing from it.
    EXPECT_TRUE(Signalled(poll({automatic.get()}), 0));
}

TEST_F(SyncBehaviour, SetFromAnotherThreadWakesAWaitWithoutTimeOut) {
    auto quiet = event();
    auto e = event();
    std::thread setter([&] {
        // The pause makes it likely that the main thread is already blocked. If it isn't, the
        // signal is kept and the wait returns at once, so the result doesn't depend on the timing.
        std::this_thread::sleep_for(20ms);
        (void)e->set();
    });
    const auto outcome = sync.wait_any(std::array<Waitable*, 2>{quiet.get(), e.get()}, std::nullopt);
    setter.join();
    EXPECT_TRUE(Signalled(outcome, 1));
}

TEST_F(SyncBehaviour, WaitWithNothingSignalledTimesOutAfterItsTimeOut) {
    auto e = event();
    const auto start = clock.now();
    EXPECT_TRUE(TimedOut(wait({e.get()}, 30ms)));
    // The 5 ms of slack allow the wait to end slightly early as measured by this clock.
    EXPECT_GE(clock.now() - start, 25ms);
}

TEST_F(SyncBehaviour, PeriodicTimerFiresEveryPeriod) {
    auto made = sync.create_waitable_timer(/*high_resolution=*/true);
    // A system may refuse high-resolution timers, and the periods tested here are checked loosely
    // enough for an ordinary one.
    if (!made) made = sync.create_waitable_timer(/*high_resolution=*/false);
    ASSERT_TRUE(made) << made.error().text();
    auto timer = *made;
    // Read before arm(), so the measured span covers the whole delay to the first expiry.
    const auto start = clock.now();
    ASSERT_TRUE(timer->arm(10ms, 10ms));
    // Generous time-outs: a loaded machine may be late, never early by whole periods.
    for (int expiry = 1; expiry <= 5; ++expiry) {
        SCOPED_TRACE(expiry);
        // Each successful wait consumes the signal, so the next one has to wait for a new expiry.
        ASSERT_TRUE(Signalled(wait({timer.get()}, 2s), 0));
    }
    // The fifth expiry is due at 50 ms; asking for 40 leaves one period of slack. There is no
    // upper limit, because a busy machine may be late.
    EXPECT_GE(clock.now() - start, 40ms);
    ASSERT_TRUE(timer->cancel());
}

TEST_F(SyncBehaviour, OneShotAndCancelledTimersStayQuiet) {
    auto made = sync.create_waitable_timer(false);
    ASSERT_TRUE(made) << made.error().text();
    auto timer = *made;

    ASSERT_TRUE(timer->arm(5ms, base::Duration::zero()));
    EXPECT_TRUE(Signalled(wait({timer.get()}, 2s), 0));
    // Waits eight times the original delay, long enough for a timer that wrongly repeated every 5
    // ms to show itself.
    EXPECT_TRUE(TimedOut(wait({timer.get()}, 40ms)));

    ASSERT_TRUE(timer->arm(20ms, 20ms));
    ASSERT_TRUE(timer->cancel());
    // Cancelled before its first expiry at 20 ms; the wait is long enough to cover several
    // periods.
    EXPECT_TRUE(TimedOut(wait({timer.get()}, 60ms)));
}

// Derives from the public base without coming from the platform's factory, so a wait has to
// recognise it as not its own.
class ForeignWaitable final : public Waitable {};

TEST_F(SyncBehaviour, WaitRefusesNoHandlesAndHandlesItDidNotMake) {
    ForeignWaitable foreign;
    auto e = event();
    // Set and placed ahead of the foreign handle, so a wait that stopped at the first signalled
    // index would succeed and take the signal. The last poll finds it still there, so the handles
    // are checked before anything is consumed.
    ASSERT_TRUE(e->set());
    const auto empty = sync.wait_any({}, base::Duration::zero());
    EXPECT_EQ(empty.kind, WaitOutcome::Kind::Failed);
    EXPECT_FALSE(empty.error.text().empty());

    const auto mixed = poll({e.get(), &foreign});
    EXPECT_EQ(mixed.kind, WaitOutcome::Kind::Failed);
    EXPECT_FALSE(mixed.error.text().empty());
    // A refused wait consumes nothing.
    EXPECT_TRUE(Signalled(poll({e.get()}), 0));
}

}  // namespace
}  // namespace ostrelle::platform
