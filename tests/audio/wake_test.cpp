// The engine's wake objects on the simulated machine: exact timing and every failure.
#include "audio/wake.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::audio::wake {
namespace {

using namespace std::chrono_literals;
using platform::WaitOutcome;
using platform::sim::SimMachine;
using platform::sim::SimSync;
namespace errors = platform::sim::errors;

// The simulated clock moves only when a test advances it, so timer expiries are exact to the
// microsecond. The machine is built on that clock and `sync` refers into the machine, which fixes
// the order of the members.
class WakeTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<SimMachine> machine = SimMachine::create(clock).value();
    platform::Sync& sync = machine->platform().sync;
    logging::LogCapture capture;

    // A zero timeout returns at once, and a signalled result consumes the signal. The period test
    // relies on this to see each expiry separately.
    WaitOutcome poll(platform::Waitable* handle) {
        return sync.wait_any(std::array<platform::Waitable*, 1>{handle}, base::Duration::zero());
    }
};

TEST_F(WakeTest, EventCreationFailuresNameTheEvent) {
    using Create = std::function<base::Result<SharedEvent>(platform::Sync&)>;
    const std::pair<Create, std::string> cases[] = {
        {create_frame_ready_event, "Failed to create frame-ready event: "},
        {create_pipeline_event, "Failed to create pipeline event: "},
    };
    for (const auto& [create, prefix] : cases) {
        SCOPED_TRACE(prefix);
        // The fault meets the next event creation, so it is armed again for each creator.
        machine->faults().fail_next(SimSync::kCreateEvent, errors::kNoSystemResources);
        auto event = create(sync);
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error().message(), prefix + platform::describe_system_error(errors::kNoSystemResources).text());
    }
}

TEST_F(WakeTest, HighResolutionTimerIsPreferred) {
    auto timer = create_pacing_timer(sync);
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->high_resolution);
    EXPECT_EQ(capture.count(logging::Level::Debug, kLogTarget, "Pacing timer created (high resolution)"), 1u);
    EXPECT_EQ(capture.records().size(), 1u);
}

// The fallback is not an error to the caller: the result holds a usable timer, and only the flag
// and one warning tell that it is the standard kind.
TEST_F(WakeTest, WithoutHighResolutionTimersOneWarningAndAStandardTimerThatStillPaces) {
    machine->sync().set_high_resolution_timer(false);
    auto timer = create_pacing_timer(sync);
    ASSERT_TRUE(timer) << timer.error().message();
    EXPECT_FALSE(timer->high_resolution);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, kLogTarget);
    EXPECT_EQ(records[0].message, "High-resolution timer unavailable (" +
                                      platform::describe_system_error(errors::kInvalidParameter).text() +
                                      "); using standard waitable timer");

    ASSERT_TRUE(arm_pacing_timer(*timer));
    // One full period on the manual clock, enough for the first expiry of the fallback timer.
    clock.advance(10ms);
    EXPECT_EQ(poll(timer->timer.get()).kind, WaitOutcome::Kind::Signalled);
}

// Two attempts have to fail here. The switch refuses the high-resolution one, so the injected
// fault is left for the standard one, and the returned error names that second cause.
TEST_F(WakeTest, BothTimerKindsFailing) {
    machine->sync().set_high_resolution_timer(false);
    machine->faults().fail_next(SimSync::kCreateTimer, errors::kNotEnoughMemory);
    auto timer = create_pacing_timer(sync);
    ASSERT_FALSE(timer);
    EXPECT_EQ(timer.error().message(),
              "Failed to create pacing timer: " + platform::describe_system_error(errors::kNotEnoughMemory).text());
    EXPECT_EQ(capture.records().size(), 1u) << "the fallback's warning only";
}

// One injected fault meets the first attempt, the high-resolution one, and the standard attempt
// then succeeds. The error differs from the unsupported case above, which shows that the fallback
// does not depend on the code.
TEST_F(WakeTest, HighResolutionFailureForAnyReasonFallsBack) {
    machine->faults().fail_next(SimSync::kCreateTimer, errors::kAccessDenied);
    auto timer = create_pacing_timer(sync);
    ASSERT_TRUE(timer);
    EXPECT_FALSE(timer->high_resolution);
    EXPECT_EQ(capture.count(logging::Level::Warn, kLogTarget,
                            "High-resolution timer unavailable (" +
                                platform::describe_system_error(errors::kAccessDenied).text() +
                                "); using standard waitable timer"),
              1u);
}

TEST_F(WakeTest, ArmedTimerFirstFiresAfter10msThenEvery10ms) {
    auto timer = create_pacing_timer(sync);
    ASSERT_TRUE(timer);
    ASSERT_TRUE(arm_pacing_timer(*timer));
    platform::Waitable* handle = timer->timer.get();
    for (int period = 0; period < 3; ++period) {
        SCOPED_TRACE(period);
        // 9,999 µs is one microsecond short of the period, and the next step completes 10,000 µs.
        // Repeating this three times catches a timer that fires early, fires only once, or stays
        // signalled after a wait.
        clock.advance(9'999us);
        EXPECT_EQ(poll(handle).kind, WaitOutcome::Kind::TimedOut);
        clock.advance(1us);
        EXPECT_EQ(poll(handle).kind, WaitOutcome::Kind::Signalled);
    }
}

TEST_F(WakeTest, ArmFailureText) {
    auto timer = create_pacing_timer(sync);
    ASSERT_TRUE(timer);
    // Armed after the timer exists, so creation succeeds and only the arming step is refused.
    machine->faults().fail_next(SimSync::kArmTimer, errors::kInvalidHandle);
    auto armed = arm_pacing_timer(*timer);
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().message(),
              "Failed to arm pacing timer: " + platform::describe_system_error(errors::kInvalidHandle).text());
}

}  // namespace
}  // namespace ostrelle::audio::wake
