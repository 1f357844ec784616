/*
 * Checks the two halves of the level emitter separately: what one tick sends, and how it sleeps
 * while no window wants data. The tick tests set the consumer bits and the level, run one tick on
 * the test's thread and read the events back from a fake application. The rest test puts the
 * emitter on a second thread and sets a bit through the program's own entry points to see it wake.
 */
#include "app/level_emitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "audio/visualization/audio_metrics.h"
#include "commands/output_commands.h"
#include "state/state_fixture.h"
#include "support/quiescence.h"
#include "widget/fake_app.h"
#include "widget/widget.h"

namespace ostrelle::app {
namespace {

class LevelEmitterTest : public ::testing::Test {
protected:
    LevelEmitterContext context() { return {app, consumers, level, metrics}; }
    // Makes a new emitter for each tick, so nothing carries over from one case to the next except
    // the shared cells. The full events stay in last for tests that check payloads.
    std::vector<std::string> tick_names() {
        LevelEmitter(context()).tick();
        std::vector<std::string> out;
        for (auto& e : last = app->take_emitted()) out.push_back(e.target + ":" + e.event);
        return out;
    }

    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    // Zero means that no window wants data, so a test has to store bits before a tick sends
    // anything.
    std::shared_ptr<state::VisualizationConsumers> consumers = std::make_shared<state::VisualizationConsumers>(0);
    std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.25f);
    std::shared_ptr<audio::visualization::MetricsCell> metrics = std::make_shared<audio::visualization::MetricsCell>();
    std::vector<testing::Emitted> last;
};

// The windows come in the order main, guide, widget, whatever the bits. Main and guide get the
// level followed by the metrics, the widget the level alone. An unknown bit such as 8 sends
// nothing.
TEST_F(LevelEmitterTest, BitsChooseWindowsInAFixedOrder) {
    struct Case {
        std::uint32_t bits;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {0, {}},
        {state::kWidgetLevel, {"widget:audio-level"}},
        {state::kMainSpectrum, {"main:audio-level", "main:noise-metrics"}},
        {state::kMainSpectrum | state::kGuideMonitor,
         {"main:audio-level", "main:noise-metrics", "guide:audio-level", "guide:noise-metrics"}},
        {state::kMainSpectrum | state::kGuideMonitor | state::kWidgetLevel,
         {"main:audio-level", "main:noise-metrics", "guide:audio-level", "guide:noise-metrics", "widget:audio-level"}},
        {8, {}},  // not a consumer
    };
    for (const auto& c : cases) {
        consumers->store(c.bits);
        EXPECT_EQ(tick_names(), c.events) << "bits " << c.bits;
    }
}

TEST_F(LevelEmitterTest, PayloadsAreTheOneLevelAndIdenticalMetrics) {
    // Moved off its initial value so that the comparison covers a metric the test set itself.
    metrics->metrics.reduction_db = 12.5f;
    consumers->store(state::kMainSpectrum | state::kGuideMonitor | state::kWidgetLevel);
    tick_names();
    ASSERT_EQ(last.size(), 5u);
    // With all three bits set, 0, 2 and 4 are the levels of main, guide and widget, and 1 and 3
    // the metrics. 0.25 is exact in binary, so the JSON numbers compare equal.
    EXPECT_EQ(last[0].payload, base::Json(0.25f));
    EXPECT_EQ(last[4].payload, base::Json(0.25f));
    EXPECT_EQ(last[1].payload, audio::visualization::to_json(metrics->metrics));
    EXPECT_EQ(last[1].payload, last[3].payload);
}

TEST_F(LevelEmitterTest, NonFiniteLevelIsNull) {
    consumers->store(state::kWidgetLevel);
    // JSON has no NaN or infinity. The event must still go out, carrying null, so that the window
    // hears about the tick.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        level->store(bad);
        tick_names();
        ASSERT_EQ(last.size(), 1u);
        EXPECT_TRUE(last[0].payload.is_null());
    }
}

// The widget alone never needs the metrics: the tick must not wait for the visualization worker.
TEST_F(LevelEmitterTest, WidgetAloneDoesNotTakeTheMetricsLock) {
    consumers->store(state::kWidgetLevel);
    // Held by the thread that runs the tick: an emitter that locked the metrics here would hang
    // the test instead of failing the comparison.
    std::lock_guard<std::mutex> held(metrics->mutex);
    EXPECT_EQ(tick_names(), (std::vector<std::string>{"widget:audio-level"}));
}

// While no window wants data the emitter sleeps on the consumer bits; each way a bit is set (a
// page's command, the widget shown) wakes it.
class LevelEmitterRestTest : public state::testing::StateFixture {};

// Runs the same script for both ways of setting a bit, since a writer that stored its bit without
// notifying would leave the emitter asleep.
TEST_F(LevelEmitterRestTest, SleepsUntilAWindowWantsData) {
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"a page asks", [&] { ASSERT_TRUE(commands::set_visualization_consumer(*state, "mainSpectrum", true)); }},
        {"the widget is shown", [&] { widget::emit_widget_visibility(*app, *state->visualization_consumers, true); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        // Cleared before the thread starts; the previous round left its bit set, and the emitter
        // would return at once.
        state->visualization_consumers->store(0);
        std::atomic<bool> returned{false};
        std::thread emitter([&] {
            LevelEmitter({app, state->visualization_consumers, std::make_shared<std::atomic<float>>(0.0f),
                          std::make_shared<audio::visualization::MetricsCell>()})
                .rest_until_wanted();
            returned = true;
        });
        // Lets the thread reach its wait first; otherwise a false flag might just mean that it had
        // not started yet.
        ASSERT_TRUE(ostrelle::testing::wait_until_quiet());
        EXPECT_FALSE(returned.load()) << "nobody wants data";
        write();
        ASSERT_TRUE(ostrelle::testing::wait_until_quiet());
        EXPECT_TRUE(returned.load()) << "woken";
        // If the write set its bit but woke nobody, this wakes the thread so that join() can
        // return and the failure is reported instead of a hang.
        if (!returned.load()) state->visualization_consumers->notify_all();
        emitter.join();
    }
}

}  // namespace
}  // namespace ostrelle::app
