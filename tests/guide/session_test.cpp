// The interactive recording on the simulated machine: lengths with and without an early stop, the
// one-session rule, failures seen only by the stop, and a refused recording thread.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "guide/guide_sim.h"
#include "guide/session.h"
#include "logging/log.h"
#include "platform/sim/sim_threads.h"

namespace ostrelle::guide {
namespace {

using namespace std::chrono_literals;

using platform::SampleFormat;

std::size_t samples_of(const GuideRecording& r) { return (base::base64_decode(r.wav_base64)->size() - 44) / 2; }

TEST(GuideRecordingPlanTest, LengthDiscardAndMinimum) {
    struct Case {
        std::uint32_t max_ms, discard_ms;
        std::size_t total, discarded, minimum;
    };
    const Case cases[] = {
        {0, 0, 48000, 0, 12000},
        {5000, 300, 254400, 14400, 26400},
        {1000, 5000, 96000, 48000, 60000},
        {60000, 1000, 528000, 48000, 60000},
        {1000, 1000, 96000, 48000, 60000},
    };
    for (const Case& c : cases) {
        const RecordingPlan p = plan_recording(c.max_ms, c.discard_ms);
        EXPECT_EQ(p.total, c.total) << c.max_ms << "/" << c.discard_ms;
        EXPECT_EQ(p.discarded, c.discarded) << c.max_ms << "/" << c.discard_ms;
        EXPECT_EQ(p.minimum_before_stop, c.minimum) << c.max_ms << "/" << c.discard_ms;
    }
}

class GuideSessionTest : public ::testing::Test, public testing::SimMicrophones {
protected:
    void SetUp() override { mic = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt}); }
    base::Result<GuideRecording> stop(bool early) {
        return drive([&] { return sessions.stop(early); });
    }
    std::string mic;
    logging::LogCapture log;
    RecordingSessions sessions;
};

TEST_F(GuideSessionTest, RunsItsLengthOrStopsAfterTheMinimum) {
    // An early stop is seen once the minimum is there, so it returns at least 12,000 samples (the
    // exact minimum is the capture loop's own test); how many more depends on when it came.
    struct Case {
        std::uint32_t max_ms, discard_ms;
        bool early;
        std::size_t returned;
    };
    const Case cases[] = {
        {5000, 300, false, 240000},  // 254,400 captured, 14,400 dropped
        {5000, 300, true, 12000},    // at least 26,400 captured, 14,400 dropped
        {0, 0, true, 12000},
        {1000, 5000, true, 12000},   // the discard counts as 1,000 ms
        {1000, 5000, false, 48000},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sessions.start(context(), "Mic", c.max_ms, c.discard_ms));
        auto recording = stop(c.early);
        ASSERT_TRUE(recording) << recording.error().chain();
        if (c.early) {
            EXPECT_GE(samples_of(*recording), c.returned) << c.max_ms << "/" << c.discard_ms;
            EXPECT_LT(samples_of(*recording), plan_recording(c.max_ms, c.discard_ms).total - c.returned);
        } else {
            EXPECT_EQ(samples_of(*recording), c.returned) << c.max_ms << "/" << c.discard_ms;
        }
        EXPECT_FALSE(sessions.active());
    }
    EXPECT_EQ(audio().stream_count(mic), 0u);
    const auto records = log.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const logging::Record& r) {
        return r.message == "Guide: starting interactive recording session";
    });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->find("device")->value, "Mic");
    EXPECT_EQ(line->find("max_duration_ms")->value, "5000");
    EXPECT_EQ(line->find("discard_initial_ms")->value, "300");
}

TEST_F(GuideSessionTest, OneSessionAtATime) {
    const auto none = sessions.stop(true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No guide recording session is active");

    ASSERT_TRUE(sessions.start(context(), "Mic", 1000, 0));
    const auto second = sessions.start(context(), "Elsewhere", 1000, 0);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "A guide recording session is already active");
    // The first session goes on and its recording is returned.
    auto first = stop(false);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(samples_of(*first), 48000u);
}

TEST_F(GuideSessionTest, TheSessionLeavesTheSlotBeforeTheWait) {
    ASSERT_TRUE(sessions.start(context(), "Mic", 2000, 0));
    int steps = 0;
    std::optional<base::Result<GuideRecording>> second_stop;
    std::optional<base::Status> new_start;
    auto first = drive([&] { return sessions.stop(false); },
                       [&] {
                           if (++steps != 20) return;
                           // The stop under test takes the slot before it waits; until its thread
                           // has run that far, a stop from here would take the session itself and
                           // wait for a recording only this thread's steps can finish.
                           while (sessions.active()) std::this_thread::sleep_for(100us);
                           second_stop = sessions.stop(true);
                           new_start = sessions.start(context(), "Mic", 1000, 0);
                       });
    ASSERT_TRUE(first);
    EXPECT_EQ(samples_of(*first), 96000u);
    ASSERT_TRUE(second_stop && !*second_stop);
    EXPECT_EQ(second_stop->error().message(), "No guide recording session is active");
    ASSERT_TRUE(new_start && *new_start);
    auto next = stop(true);
    ASSERT_TRUE(next);
    EXPECT_GE(samples_of(*next), 12000u);
}

TEST_F(GuideSessionTest, CaptureFailuresComeBackWithTheStop) {
    ASSERT_TRUE(sessions.start(context(), "Microphone (Gone)", 1000, 0));
    auto stopped = stop(true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().chain(), "Failed to capture guide sample: Input device 'Microphone (Gone)' not found");

    audio().set_stalled(mic, true);
    ASSERT_TRUE(sessions.start(context(), "Mic", 1000, 0));
    auto timed_out = stop(false);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().chain(),
              "Failed to capture guide sample: Timed out waiting for microphone audio (captured 0 of 48000 samples)");
}

TEST_F(GuideSessionTest, ARefusedThreadIsAnErrorAndLeavesNoSession) {
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("guide-recording"), 8);
    const auto refused = sessions.start(context(), "Mic", 1000, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to start guide recording thread");
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_FALSE(sessions.active());
    EXPECT_FALSE(sessions.stop(true));
    // The next start works.
    ASSERT_TRUE(sessions.start(context(), "Mic", 1000, 0));
    EXPECT_TRUE(stop(true));
}

}  // namespace
}  // namespace ostrelle::guide
