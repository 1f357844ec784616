// The live input monitor on the simulated machine: what it sends and where, how it ends, and the
// one-monitor slot.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "guide/guide_sim.h"
#include "guide/monitor.h"
#include "logging/log.h"
#include "platform/sim/sim_threads.h"

namespace ostrelle::guide {
namespace {

using namespace std::chrono_literals;

using platform::SampleFormat;
using platform::sim::SimAudioSource;

struct Event {
    std::string window;
    std::string event;
    base::Json payload;
};

class RecordingSink final : public GuideEventSink {
public:
    void emit_to(std::string_view window, std::string_view event, const base::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(window), std::string(event), payload});
        cv_.notify_all();
    }
    // Waits (in real time) until at least `n` events came.
    bool await(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

class GuideMonitorTest : public ::testing::Test, public testing::SimMicrophones {
protected:
    void TearDown() override { stop(); }
    // The stop joins a thread that waits on the clock, so time moves while it does.
    void stop() {
        drive([&] {
            monitors.stop();
            return 0;
        });
    }
    // Once the monitor waits, `n` steps of 10 ms, each answered by one level and one metrics event.
    void run_steps(int n) {
        clock.await_waiters(1);
        for (int i = 0; i < n; ++i) {
            const std::size_t before = sink->size();
            step();
            ASSERT_TRUE(sink->await(before + 2));
            clock.await_waiters(1);
        }
    }
    std::size_t start_lines() const {
        return log.count(logging::Level::Info, kLogTarget, "Guide: starting live input monitor");
    }
    std::size_t error_lines() const {
        return log.count(logging::Level::Error, kLogTarget, "Guide input monitor stopped with error");
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    logging::LogCapture log;
    InputMonitors monitors;
};

TEST_F(GuideMonitorTest, LevelAndMetricsGoToTheGuideWindowUntilTheStop) {
    add("Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::sine(1000, 1.0));
    ASSERT_TRUE(monitors.start(context(), sink, "Mic"));
    run_steps(5);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 10u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].window, "guide");
        EXPECT_EQ(events[i].event, i % 2 ? "noise-metrics" : "audio-level");
    }
    EXPECT_EQ(events[8].payload.get<float>(), 1.0f);
    EXPECT_TRUE(events[9].payload["inUse"].get<bool>());
    EXPECT_EQ(events[9].payload["inputLevel"].get<float>(), 1.0f);

    // The stop is seen at the top of the monitor's next iteration; readings go on until then.
    stop();
    const auto after = sink->events();
    ASSERT_GE(after.size(), 12u);
    const std::size_t n = after.size();
    EXPECT_EQ(after[n - 2].event, "audio-level");
    EXPECT_EQ(after[n - 2].payload.get<float>(), 0.0f);
    EXPECT_EQ(after[n - 1].event, "noise-metrics");
    EXPECT_EQ(after[n - 1].payload, audio::visualization::to_json({}));
    EXPECT_FALSE(after[n - 1].payload["inUse"].get<bool>());
    // Nothing after the stop.
    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(sink->size(), n);
    EXPECT_FALSE(monitors.device());
}

TEST_F(GuideMonitorTest, SilenceReadsZeroAndNoAudioStillSendsEvery50ms) {
    const std::string id = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::silence());
    ASSERT_TRUE(monitors.start(context(), sink, "Mic"));
    run_steps(3);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4].payload.get<float>(), 0.0f);
    for (const auto& band : events[5].payload["inputSpectrum"]) EXPECT_EQ(band.get<float>(), 0.0f);

    // A device that stops delivering: one pair of events per 50 ms wait.
    audio().set_stalled(id, true);
    for (int i = 1; i <= 4; ++i) {
        clock.await_waiters(1);
        clock.advance(50ms);
        ASSERT_TRUE(sink->await(6 + 2 * i));
    }
    EXPECT_EQ(sink->events().back().payload["inputLevel"].get<float>(), 0.0f);
    EXPECT_TRUE(monitors.running());
}

TEST_F(GuideMonitorTest, TheSameDeviceKeepsItsMonitorAnotherReplacesIt) {
    add("Mic A", {48000, 1, SampleFormat::I16, std::nullopt});
    add("Mic B", {48000, 1, SampleFormat::I16, std::nullopt});
    ASSERT_TRUE(monitors.start(context(), sink, "Mic A"));
    clock.await_waiters(1);
    ASSERT_TRUE(monitors.start(context(), sink, "Mic A"));
    EXPECT_EQ(start_lines(), 1u);
    run_steps(1);

    // Switching: the old monitor closes (level 0, default metrics) before the new one starts.
    drive([&] { return monitors.start(context(), sink, "Mic B"); });
    EXPECT_EQ(start_lines(), 2u);
    EXPECT_EQ(monitors.device(), "Mic B");
    const auto events = sink->events();
    const auto closing = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.payload == audio::visualization::to_json({});
    });
    ASSERT_NE(closing, events.end());
    ASSERT_NE(closing, events.begin());
    EXPECT_EQ(std::prev(closing)->payload, base::Json(0.0f));
}

TEST_F(GuideMonitorTest, AFailedMonitorLogsAndIsReplacedByTheNextStart) {
    // No device id: the no-input sentinel, refused on the monitor's thread; nothing is sent.
    ASSERT_TRUE(monitors.start(context(), sink, ""));
    ASSERT_TRUE(eventually([&] { return error_lines() == 1 && !monitors.running(); }));
    EXPECT_EQ(monitors.device(), "__ostrelle_no_input__");
    const auto records = log.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const logging::Record& r) {
        return r.message == "Guide input monitor stopped with error";
    });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->find("error")->value, "No input device selected");
    EXPECT_EQ(sink->size(), 0u);

    // The same id again starts a new monitor rather than keeping the dead one.
    ASSERT_TRUE(monitors.start(context(), sink, ""));
    EXPECT_EQ(start_lines(), 2u);
    ASSERT_TRUE(eventually([&] { return error_lines() == 2; }));
}

TEST_F(GuideMonitorTest, DroppedCallbacksEndTheMonitorWithAnError) {
    const std::string id = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt});
    ASSERT_TRUE(monitors.start(context(), sink, "Mic"));
    run_steps(2);
    audio().drop_callbacks(id);
    ASSERT_TRUE(eventually([&] { return !monitors.running(); }));
    EXPECT_EQ(error_lines(), 1u);
    EXPECT_EQ(audio().stream_count(id), 0u);
    const std::size_t sent = sink->size();
    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(sink->size(), sent);
    // No closing zero level on the error path, not even when the stop clears the slot.
    monitors.stop();
    EXPECT_EQ(sink->size(), sent);

    // Restarting on the device works again.
    ASSERT_TRUE(monitors.start(context(), sink, "Mic"));
    run_steps(1);
}

TEST_F(GuideMonitorTest, ARefusedThreadIsAnErrorAndTheSlotStaysEmpty) {
    add("Mic", {48000, 1, SampleFormat::I16, std::nullopt});
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("guide-monitor"), 8);
    const auto refused = monitors.start(context(), sink, "Mic");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to start guide input monitor thread");
    EXPECT_NE(refused.error().cause(), nullptr);
    EXPECT_FALSE(monitors.device());
    ASSERT_TRUE(monitors.start(context(), sink, "Mic"));
    run_steps(1);
}

}  // namespace
}  // namespace ostrelle::guide
