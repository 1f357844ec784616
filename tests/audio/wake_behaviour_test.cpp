// The engine's wake objects on the platform of this build, in real time.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "audio/wake.h"
#include "logging/log.h"
#include "platform/native_platform.h"

namespace ostrelle::audio::wake {
namespace {

using namespace std::chrono_literals;
using platform::WaitOutcome;

// Every test here uses the same platform object, so handles are created and waited on through one
// `Sync`.
platform::Sync& sync() {
    return testing::native_platform().sync;
}

// Asks without blocking, but it is not a pure look: a signalled answer uses up the signal, so a
// second poll times out.
WaitOutcome poll(platform::Waitable* handle) {
    return sync().wait_any(std::array<platform::Waitable*, 1>{handle}, base::Duration::zero());
}

TEST(WakeEvents, SetWhileTheEngineIsBusyWakesTheNextWaitOnceOnly) {
    using Create = base::Result<SharedEvent> (*)(platform::Sync&);
    // Both events must keep the same contract, so one body runs for each creator.
    for (Create create : {Create{&create_frame_ready_event}, Create{&create_pipeline_event}}) {
        auto event = create(sync());
        ASSERT_TRUE(event) << event.error().message();
        const SharedEvent& e = *event;
        EXPECT_EQ(poll(e.get()).kind, WaitOutcome::Kind::TimedOut) << "starts non-signalled";

        // Sets that arrive while nobody waits are kept, and several count as one.
        ASSERT_TRUE(e->set());
        ASSERT_TRUE(e->set());
        ASSERT_TRUE(e->set());
        // The event is already set, so the 200 ms is only an upper limit. The poll after it shows
        // that three sets left a single wake-up.
        const auto first = sync().wait_any(std::array<platform::Waitable*, 1>{e.get()}, 200ms);
        EXPECT_EQ(first.kind, WaitOutcome::Kind::Signalled);
        EXPECT_EQ(poll(e.get()).kind, WaitOutcome::Kind::TimedOut);
    }
}

// The handles are set in the reverse of their array order, so index 0 shows that position decides,
// not which was set first. Each wait clears only the handle it reports, which leaves index 1 for
// the second wait and nothing for the third.
TEST(WakeEvents, EngineWaitReportsTheLowestSetHandle) {
    auto pipeline = create_pipeline_event(sync());
    auto frame_ready = create_frame_ready_event(sync());
    ASSERT_TRUE(pipeline && frame_ready);
    ASSERT_TRUE((*frame_ready)->set());
    ASSERT_TRUE((*pipeline)->set());
    const std::array<platform::Waitable*, 2> handles{pipeline->get(), frame_ready->get()};
    EXPECT_EQ(sync().wait_any(handles, base::Duration::zero()).index, 0u);
    EXPECT_EQ(sync().wait_any(handles, base::Duration::zero()).index, 1u);
    EXPECT_EQ(sync().wait_any(handles, base::Duration::zero()).kind, WaitOutcome::Kind::TimedOut);
}

TEST(PacingTimer, ArmedTimerPacesTheEngineAndLogsWhichKindItIs) {
    logging::LogCapture capture;
    auto timer = create_pacing_timer(sync());
    ASSERT_TRUE(timer) << timer.error().message();
    const auto warnings = capture.sink().records();
    // Which kind is available depends on the system, so both are accepted as long as the log
    // agrees with the flag.
    if (timer->high_resolution) {
        EXPECT_EQ(capture.count(logging::Level::Debug, kLogTarget, "Pacing timer created (high resolution)"), 1u);
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, logging::Level::Warn);
        // `rfind` with position 0 tests for a prefix; the system's error text follows the bracket
        // and varies.
        EXPECT_EQ(warnings[0].message.rfind("High-resolution timer unavailable (", 0), 0u) << warnings[0].message;
    }

    ASSERT_TRUE(arm_pacing_timer(*timer));
    // The timer is armed once and has to signal three times, so it must be periodic. Two seconds
    // is a generous limit, not a timing check.
    for (int expiry = 0; expiry < 3; ++expiry) {
        const auto outcome = sync().wait_any(std::array<platform::Waitable*, 1>{timer->timer.get()}, 2s);
        EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Signalled) << outcome.error.text();
    }
}

}  // namespace
}  // namespace ostrelle::audio::wake
