// The simulated machine's sync part on a ManualClock: timers due on the clock, waits that wake when
// the clock passes their time-out or a timer's due time, and every injected failure.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;

class SimSyncTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<SimMachine> machine = [this] {
        auto made = SimMachine::create(clock);
        EXPECT_TRUE(made) << made.error().chain();
        return made ? std::move(*made) : nullptr;
    }();
    // Bound through the machine, so it has to stay below it in the class.
    Sync& sync = machine->platform().sync;

    // An auto-reset event that starts unset: one successful wait takes the signal.
    std::shared_ptr<Event> event() { return sync.create_event(false, false).value(); }
    std::shared_ptr<WaitableTimer> timer() { return sync.create_waitable_timer(true).value(); }

    // A time-out of zero checks the handles and returns without moving the clock, but it still
    // consumes the signal it finds. The list's storage lasts until the call returns, which is as
    // long as the span needs it.
    WaitOutcome poll(std::initializer_list<Waitable*> handles) {
        return sync.wait_any(std::span<Waitable* const>(handles.begin(), handles.size()), base::Duration::zero());
    }

    // Starts a wait on another thread and returns once it is blocked on the clock.
    std::future<WaitOutcome> start_wait(std::vector<Waitable*> handles, std::optional<base::Duration> timeout) {
        // The handles and time-out are copied because the lambda can still run after this function
        // has returned; the objects behind the pointers must outlive the wait. A deferred launch
        // wouldn't start before get(), and await_waiters would have nothing to see.
        auto done =
            std::async(std::launch::async, [this, handles, timeout] { return sync.wait_any(handles, timeout); });
        // Without this a test could advance the clock before the wait has worked out its deadline,
        // which would then count from the later time and not be reached.
        clock.await_waiters(1);
        return done;
    }
};

bool is_signalled(const WaitOutcome& o, std::size_t index) {
    return o.kind == WaitOutcome::Kind::Signalled && o.index == index;
}

TEST_F(SimSyncTest, PeriodicTimerIsSignalledWhenTheClockReachesEachDueTime) {
    auto t = timer();
    // The first argument is the delay to the first expiry and the second is the period, giving
    // expiries at 10, 20, 30 and so on.
    ASSERT_TRUE(t->arm(10ms, 10ms));
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut);
    clock.advance(9ms);
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut);
    // Reaching the due time exactly is enough; 9 ms was not.
    clock.advance(1ms);
    EXPECT_TRUE(is_signalled(poll({t.get()}), 0));
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut) << "a synchronization timer is consumed";

    // Expiries nobody waited for coalesce into one signal; the period keeps its phase.
    clock.advance(25ms);  // t = 35 ms: expiries at 20 and 30
    // Two expiries have passed but one poll takes the whole signal, so the next poll finds
    // nothing.
    EXPECT_TRUE(is_signalled(poll({t.get()}), 0));
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut);
    clock.advance(4ms);
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut);
    // The next expiry is at 40 ms, on the grid set by arm(). Counted from the poll at 35 ms it
    // would be at 45 ms, and this poll would time out.
    clock.advance(1ms);  // t = 40 ms
    EXPECT_TRUE(is_signalled(poll({t.get()}), 0));
}

TEST_F(SimSyncTest, ReArmingClearsTheSignalAndCancelStopsExpiries) {
    auto t = timer();
    // A period of zero makes the timer fire once.
    ASSERT_TRUE(t->arm(1ms, 0ms));
    clock.advance(1ms);
    // The timer expired at 1 ms and nobody took the signal. Arming again discards it and sets a
    // new due time of 6 ms, so the poll at 1 ms must time out.
    ASSERT_TRUE(t->arm(5ms, 0ms));
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut);
    ASSERT_TRUE(t->cancel());
    // Goes far past the cancelled due time, so an expiry that survived cancel() would show.
    clock.advance(1h);
    EXPECT_EQ(poll({t.get()}).kind, WaitOutcome::Kind::TimedOut);
    // Neither a negative delay nor a negative period is accepted.
    EXPECT_FALSE(t->arm(-1ms, 0ms));
    EXPECT_FALSE(t->arm(1ms, -1ms));
}

TEST_F(SimSyncTest, BlockedWaitWakesAtTheNextTimerDueBeforeItsTimeOut) {
    auto e = event();
    auto t = timer();
    ASSERT_TRUE(t->arm(10ms, 10ms));
    // The event is never set, so index 1 can come only from the timer. Its due time at 10 ms lies
    // well before the deadline at 1 s, and the blocked wait must wake for the earlier of the two.
    auto done = start_wait({e.get(), t.get()}, 1s);
    clock.advance(10ms);
    EXPECT_TRUE(is_signalled(done.get(), 1));
}

TEST_F(SimSyncTest, BlockedWaitTimesOutOnlyWhenTheClockPassesItsDeadline) {
    struct Case {
        const char* name;
        base::Duration advance;
        bool set_event;
        WaitOutcome::Kind expected;
    };
    // At 199 ms the wait has 1 ms left, so it must still be blocked for the set to be what ends
    // it. At 200 ms the deadline itself already counts as passed.
    const Case cases[] = {
        {"just before the deadline, then set", 199ms, true, WaitOutcome::Kind::Signalled},
        {"at the deadline", 200ms, false, WaitOutcome::Kind::TimedOut},
        {"well past the deadline", 10s, false, WaitOutcome::Kind::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock isn't rewound between rows. Deadlines count from the time at which each wait
        // starts: the second row starts at 199 ms and ends at 399 ms.
        auto e = event();
        auto done = start_wait({e.get()}, 200ms);
        clock.advance(c.advance);
        if (c.set_event) {
            ASSERT_TRUE(e->set());
        }
        EXPECT_EQ(done.get().kind, c.expected);
    }
}

TEST_F(SimSyncTest, BlockedWaitWithoutTimeOutWakesOnSetFromAnotherThread) {
    auto a = event();
    auto b = event();
    std::promise<WaitOutcome> result;
    std::thread waiter([&] {
        result.set_value(sync.wait_any(std::array<Waitable*, 2>{a.get(), b.get()}, std::nullopt));
    });
    // The set may come before or after the other thread begins to wait. Both orders pass, since an
    // auto-reset event keeps its signal until a wait takes it.
    ASSERT_TRUE(b->set());
    waiter.join();
    EXPECT_TRUE(is_signalled(result.get_future().get(), 1));
}

TEST_F(SimSyncTest, MachineWithoutHighResolutionTimersRefusesTheFlagOnly) {
    // Affects creation with the high-resolution flag; a plain timer can still be made, so callers
    // have something to fall back on.
    machine->sync().set_high_resolution_timer(false);
    auto high = sync.create_waitable_timer(true);
    ASSERT_FALSE(high);
    EXPECT_EQ(high.error().text(), "The parameter is incorrect. (os error 87)");
    EXPECT_TRUE(sync.create_waitable_timer(false));
}

TEST_F(SimSyncTest, WaitRefusesHandlesOfAnotherMachine) {
    auto other = SimMachine::create(clock).value();
    // Created already set, so a wait that wrongly accepted the handle would return Signalled
    // instead of merely timing out. Both machines share one clock, which leaves the owner as the
    // difference that matters.
    auto foreign = other->platform().sync.create_event(false, true).value();
    const auto outcome = poll({foreign.get()});
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error, describe_system_error(errors::kInvalidHandle));
}

TEST_F(SimSyncTest, EveryOperationFailsWithTheInjectedErrorOnceThenWorks) {
    auto e = event();
    auto t = timer();
    struct Case {
        FaultKey key;
        std::function<SystemStatus()> call;
    };
    // Turns a wait's outcome into the status the table needs. Signalled and TimedOut both count as
    // success; the event is unset here, so a working poll times out.
    const auto status_of_wait = [&]() -> SystemStatus {
        auto o = poll({e.get()});
        if (o.kind == WaitOutcome::Kind::Failed) return system_failure(o.error);
        return {};
    };
    // map() drops the created object, so that creating calls fit the same signature as those that
    // return just a status.
    const Case cases[] = {
        {SimSync::kCreateEvent, [&]() -> SystemStatus { return sync.create_event(false, false).map([](auto) {}); }},
        {SimSync::kSetEvent, [&] { return e->set(); }},
        {SimSync::kResetEvent, [&] { return e->reset(); }},
        {SimSync::kCreateTimer, [&]() -> SystemStatus { return sync.create_waitable_timer(false).map([](auto) {}); }},
        {SimSync::kArmTimer, [&] { return t->arm(10ms, 10ms); }},
        {SimSync::kCancelTimer, [&] { return t->cancel(); }},
        {SimSync::kWaitAny, status_of_wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.operation());
        // Armed for one call, so the first call must report exactly this error and the second,
        // with nothing cleared in between, must work.
        machine->faults().fail_next(c.key, errors::kNotEnoughMemory);
        auto failed = c.call();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), describe_system_error(errors::kNotEnoughMemory));
        EXPECT_TRUE(c.call());
    }
}

// Text is not a key: a misspelt key cannot be armed and then silently never fire.
static_assert(!std::is_convertible_v<const char*, FaultKey> && !std::is_convertible_v<std::string, FaultTarget> &&
              !std::is_convertible_v<std::string_view, FaultTarget>);

TEST_F(SimSyncTest, FaultsCountDownPersistAndPreferTheirSubject) {
    static constexpr FaultKey kOp{"test.op"};
    static constexpr FaultKey kOtherOp{"test.other_op"};
    Faults& faults = machine->faults();
    // The last argument is the count: two takes get code 5 and the third gets nothing.
    faults.fail_next(kOp, 5, 2);
    EXPECT_EQ(faults.take(kOp), 5u);
    EXPECT_EQ(faults.take(kOp), 5u);
    EXPECT_EQ(faults.take(kOp), std::nullopt);

    faults.fail_always(kOp, 6);
    // Both faults now match "thing". The one with the subject is used first and gives 7; once it
    // is spent, the general one answers with 6, as it does for other subjects and for none.
    faults.fail_next(kOp.on("thing"), 7);
    EXPECT_EQ(faults.take(kOp, "thing"), 7u);
    EXPECT_EQ(faults.take(kOp, "thing"), 6u);
    EXPECT_EQ(faults.take(kOp, "other"), 6u);
    EXPECT_EQ(faults.take(kOp), 6u);
    faults.clear(kOp);
    EXPECT_EQ(faults.take(kOp), std::nullopt);
    EXPECT_EQ(faults.take(kOtherOp, "thing"), std::nullopt);
}

}  // namespace
}  // namespace ostrelle::platform::sim
