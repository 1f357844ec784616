#include "app/level_emitter.h"

#include <gtest/gtest.h>

#include <limits>

#include "audio/visualization/audio_metrics.h"
#include "widget/fake_app.h"

namespace ostrelle::app {
namespace {

class LevelEmitterTest : public ::testing::Test {
protected:
    LevelEmitterContext context() { return {app, consumers, level, metrics}; }
    std::vector<std::string> tick_names() {
        LevelEmitter(context()).tick();
        std::vector<std::string> out;
        for (auto& e : last = app->take_emitted()) out.push_back(e.target + ":" + e.event);
        return out;
    }

    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<VisualizationConsumers> consumers = std::make_shared<VisualizationConsumers>(0);
    std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.25f);
    std::shared_ptr<audio::visualization::MetricsCell> metrics = std::make_shared<audio::visualization::MetricsCell>();
    std::vector<testing::Emitted> last;
};

TEST_F(LevelEmitterTest, BitsChooseWindowsInAFixedOrder) {
    struct Case {
        std::uint32_t bits;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {0, {}},
        {kWidgetLevel, {"widget:audio-level"}},
        {kMainSpectrum, {"main:audio-level", "main:noise-metrics"}},
        {kMainSpectrum | kGuideMonitor,
         {"main:audio-level", "main:noise-metrics", "guide:audio-level", "guide:noise-metrics"}},
        {kMainSpectrum | kGuideMonitor | kWidgetLevel,
         {"main:audio-level", "main:noise-metrics", "guide:audio-level", "guide:noise-metrics", "widget:audio-level"}},
        {8, {}},  // not a consumer
    };
    for (const auto& c : cases) {
        consumers->store(c.bits);
        EXPECT_EQ(tick_names(), c.events) << "bits " << c.bits;
    }
}

TEST_F(LevelEmitterTest, PayloadsAreTheOneLevelAndIdenticalMetrics) {
    metrics->metrics.reduction_db = 12.5f;
    consumers->store(kMainSpectrum | kGuideMonitor | kWidgetLevel);
    tick_names();
    ASSERT_EQ(last.size(), 5u);
    EXPECT_EQ(last[0].payload, base::Json(0.25f));
    EXPECT_EQ(last[4].payload, base::Json(0.25f));
    EXPECT_EQ(last[1].payload, audio::visualization::to_json(metrics->metrics));
    EXPECT_EQ(last[1].payload, last[3].payload);
}

TEST_F(LevelEmitterTest, NonFiniteLevelIsNull) {
    consumers->store(kWidgetLevel);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        level->store(bad);
        tick_names();
        ASSERT_EQ(last.size(), 1u);
        EXPECT_TRUE(last[0].payload.is_null());
    }
}

// The widget alone never needs the metrics: the tick must not wait for the visualization worker.
TEST_F(LevelEmitterTest, WidgetAloneDoesNotTakeTheMetricsLock) {
    consumers->store(kWidgetLevel);
    std::lock_guard<std::mutex> held(metrics->mutex);
    EXPECT_EQ(tick_names(), (std::vector<std::string>{"widget:audio-level"}));
}

}  // namespace
}  // namespace ostrelle::app
