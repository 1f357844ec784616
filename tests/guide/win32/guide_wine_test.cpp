// The guide's stream on the system's default input (under Wine its null device, 48 kHz stereo
// float): a dry recording of one second and a short monitor run. Behaviour only: Wine is not real
// time.
#include <gtest/gtest.h>

#include <atomic>

#include "base/base64.h"
#include "guide/monitor.h"
#include "guide/recording.h"
#include "platform/native_platform.h"

namespace ostrelle::guide {
namespace {

using namespace std::chrono_literals;

TEST(GuideWineTest, OneSecondFromTheDefaultInput) {
    const GuideContext context = GuideContext::from(ostrelle::testing::native_platform());
    auto recording = guide_record_sample(context, "default", 1000);
    ASSERT_TRUE(recording) << recording.error().chain();
    EXPECT_EQ(base::base64_decode(recording->wav_base64)->size(), 96044u);
    EXPECT_EQ(recording->waveform.size(), 64u);
}

class CountingSink final : public GuideEventSink {
public:
    void emit_to(std::string_view window, std::string_view, const base::Json&) override {
        if (window == "guide") ++count;
    }
    std::atomic<int> count{0};
};

TEST(GuideWineTest, TheMonitorSendsUntilStopped) {
    const GuideContext context = GuideContext::from(ostrelle::testing::native_platform());
    auto sink = std::make_shared<CountingSink>();
    InputMonitors monitors;
    ASSERT_TRUE(monitors.start(context, sink, "default"));
    for (int i = 0; i < 200 && sink->count < 6; ++i) context.clock.sleep_for(10ms);
    EXPECT_TRUE(monitors.running());
    monitors.stop();
    EXPECT_GE(sink->count.load(), 6);
}

}  // namespace
}  // namespace ostrelle::guide
