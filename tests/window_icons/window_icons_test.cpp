/*
 * Checks how window icons are sized, loaded and sent, using a recording fake in place of the
 * system, so no real window or resource is needed. The fake answers each platform call from fields
 * a test sets beforehand, and stores the loads and sends for the test to inspect afterwards. The
 * tests follow the chain from metrics to load to send, then break it at one step at a time and
 * look at both the recorded calls and the captured log.
 */
#include "window_icons/window_icons.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "widget/fake_app.h"

namespace ostrelle::window_icons {
namespace {

using logging::Level;

// Use a fresh instance for each set_window_icons call: the fake tells big from small by how many
// loads it has recorded.
class RecordingIcons final : public WindowIconPlatform {
public:
    platform::shell::ShellResult<ModuleHandle> module_handle() override {
        if (fail_module) return tl::unexpected(*fail_module);
        return &module;
    }
    std::int32_t metric_width(IconSize size) override { return size == IconSize::Big ? big.first : small.first; }
    std::int32_t metric_height(IconSize size) override { return size == IconSize::Big ? big.second : small.second; }
    platform::shell::ShellResult<IconHandle> load_icon(ModuleHandle from, std::uint16_t id, std::int32_t width,
                                                       std::int32_t height) override {
        loads.push_back({from, id, width, height});
        // The first load counts as the big icon whatever size is requested, so this relies on the
        // big one being loaded first. The entry is recorded before the check, so failed loads
        // count too and a second load is still the small one.
        const bool is_big = loads.size() == 1;
        if (is_big ? fail_big : fail_small) return tl::unexpected(std::string("not found"));
        return is_big ? static_cast<IconHandle>(&big_icon) : static_cast<IconHandle>(&small_icon);
    }
    void send_set_icon(platform::shell::NativeWindowHandle window, IconSize size, IconHandle icon) override {
        sent.push_back({window, size, icon});
    }

    struct Load {
        ModuleHandle module;
        std::uint16_t id;
        std::int32_t width, height;
    };
    struct Sent {
        platform::shell::NativeWindowHandle window;
        IconSize size;
        IconHandle icon;
    };
    // Only the addresses of these ints matter: they serve as distinct, non-null opaque handles,
    // and their values are never read.
    int module = 0, big_icon = 0, small_icon = 0;
    std::pair<std::int32_t, std::int32_t> big{32, 32}, small{16, 16};
    std::optional<std::string> fail_module;
    bool fail_big = false, fail_small = false;
    std::vector<Load> loads;
    std::vector<Sent> sent;
};

TEST(WindowIcons, SizesFromTheMetricsWithFallbacks) {
    struct Case {
        std::pair<std::int32_t, std::int32_t> big, small, expected_big, expected_small;
    };
    // Width and height fall back independently when a metric is zero or negative, to 32 for big
    // and 16 for small. In the third row {0, 48} becomes {32, 48}, and {20, -1} becomes {20, 16}.
    const Case cases[] = {
        {{32, 32}, {16, 16}, {32, 32}, {16, 16}},
        {{48, 48}, {24, 24}, {48, 48}, {24, 24}},  // a scaled display
        {{0, 48}, {20, -1}, {32, 48}, {20, 16}},
        {{-5, 0}, {0, 0}, {32, 32}, {16, 16}},
    };
    for (const auto& c : cases) {
        RecordingIcons icons;
        icons.big = c.big;
        icons.small = c.small;
        EXPECT_EQ(icon_size(icons, IconSize::Big), c.expected_big);
        EXPECT_EQ(icon_size(icons, IconSize::Small), c.expected_small);
    }
}

TEST(WindowIcons, BothIconsFromGroup32512) {
    testing::FakeWindow window("main");
    RecordingIcons icons;
    // A width other than the 32 fallback proves that the metric reaches the load call.
    icons.big = {40, 40};
    set_window_icons(window, icons);
    ASSERT_EQ(icons.loads.size(), 2u);
    EXPECT_EQ(icons.loads[0].module, &icons.module);
    EXPECT_EQ(icons.loads[0].id, 32512);
    EXPECT_EQ(icons.loads[0].width, 40);
    EXPECT_EQ(icons.loads[1].width, 16);
    ASSERT_EQ(icons.sent.size(), 2u);
    EXPECT_EQ(icons.sent[0].window, window.handle);
    EXPECT_EQ(icons.sent[0].size, IconSize::Big);
    EXPECT_EQ(icons.sent[0].icon, &icons.big_icon);
    EXPECT_EQ(icons.sent[1].size, IconSize::Small);
    EXPECT_EQ(icons.sent[1].icon, &icons.small_icon);
}

// One log capture spans all four scenarios, so the counts build up and each message must differ
// from the others.
TEST(WindowIcons, EachFailureIsOneWarning) {
    logging::LogCapture log;
    auto warned = [&](const char* message) { return log.count(Level::Warn, kLogTarget, message); };

    testing::FakeWindow no_handle("guide");
    no_handle.fail_handle = "no native window";
    RecordingIcons icons;
    set_window_icons(no_handle, icons);
    // Without a handle there is nowhere to send icons, so nothing may be loaded either.
    EXPECT_TRUE(icons.loads.empty());
    EXPECT_EQ(warned("Failed to get window handle for app icon"), 1u);
    EXPECT_EQ(log.records().back().find("window")->value, "guide");

    testing::FakeWindow window("driver");
    RecordingIcons no_module;
    no_module.fail_module = "gone";
    set_window_icons(window, no_module);
    EXPECT_TRUE(no_module.loads.empty());
    EXPECT_EQ(warned("Failed to get module handle for app icon"), 1u);

    RecordingIcons no_big;
    no_big.fail_big = true;
    set_window_icons(window, no_big);
    ASSERT_EQ(no_big.sent.size(), 1u) << "a failed big icon does not stop the small one";
    EXPECT_EQ(no_big.sent[0].size, IconSize::Small);
    EXPECT_EQ(warned("Failed to load big app icon resource"), 1u);

    RecordingIcons no_small;
    no_small.fail_small = true;
    set_window_icons(window, no_small);
    ASSERT_EQ(no_small.sent.size(), 1u);
    EXPECT_EQ(warned("Failed to load small app icon resource"), 1u);
    // Four records in total, one for each scenario, show that no failure logs twice and that the
    // icon which still succeeds adds nothing.
    EXPECT_EQ(log.records().size(), 4u);
}

}  // namespace
}  // namespace ostrelle::window_icons
