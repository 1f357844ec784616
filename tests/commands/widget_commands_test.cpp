/*
 * Tests the widget settings together with the window they control. A change of the enabled setting
 * touches three places, the config file, the controller's record and the window, and the tests
 * check that they agree after success, after a rollback and on a platform without the widget.
 * Whether an enabled widget is shown depends on mic_in_use, so tests set that flag before
 * enabling. The first test uses a second thread to stop the command between its save and its
 * rollback.
 */
#include "commands/widget_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "family_fixture.h"
#include "platform/sim/sim_files.h"

namespace ostrelle::commands {
namespace {

using testing::FamilyTest;

class WidgetCommandsTest : public FamilyTest {
protected:
    void before_state() override {
        controller = std::make_shared<widget::WidgetController>(
            clock, false, std::make_shared<state::VisualizationConsumers>(0), widget::system_topmost_restorer());
    }
    // Reads the whole config and changes one key, so other saved settings survive.
    void saved_enabled(bool enabled) {
        auto config = settings();
        config.widget.enabled = enabled;
        save(config);
    }
    // Tests that leave this out have no widget window, which is what makes showing it fail.
    void create_window() { ASSERT_TRUE(widget::create_widget_window(app(), config::WidgetConfig{})); }
    bool controller_enabled() { return controller->lock().record().enabled; }

    std::shared_ptr<widget::WidgetController> controller;
};

// The rollback of a widget that cannot be shown puts back its own key only: a setting saved between
// the change and the rollback (here while the command waits for the widget controller) stays.
TEST_F(WidgetCommandsTest, AWidgetThatCannotBeShownRollsBackItsOwnKeyOnly) {
    saved_enabled(false);
    mic_in_use->store(true);  // a recording application runs, so the widget is wanted at once

    CommandResult<void> result;
    std::thread command;
    {
        // The lock is taken before the thread starts, so the command can save its change but then
        // has to wait at the controller. That holds it at the point the test needs.
        auto held = controller->lock();
        command = std::thread([&] { result = set_widget_enabled(app(), *state, platform(), *controller, true); });
        // Twenty seconds is a limit for a command that never saves, not an expected wait: the loop
        // ends as soon as the file shows the change.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!settings().widget.enabled && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(settings().widget.enabled) << "the command saved its change";
        auto other = settings();
        other.muted = true;
        // Saved while the lock is still held, so it is sure to land before the rollback. The scope
        // then ends and releases the lock; joining inside it would deadlock, as the command is
        // waiting for that lock.
        save(other);
    }
    // result is written by the other thread and may be read only after the join.
    command.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Widget window not found");
    EXPECT_FALSE(settings().widget.enabled);
    EXPECT_TRUE(settings().muted) << "the other change is kept";
    EXPECT_FALSE(controller_enabled());
}

TEST_F(WidgetCommandsTest, EnablingWithoutARecordingSavesAndShowsNothing) {
    saved_enabled(false);
    create_window();
    // mic_in_use is left unset, so enabling updates the file and the controller while the window
    // stays hidden.
    ASSERT_TRUE(set_widget_enabled(app(), *state, platform(), *controller, true));
    EXPECT_TRUE(settings().widget.enabled);
    EXPECT_TRUE(controller_enabled());
    EXPECT_FALSE(shown("widget"));
}

TEST_F(WidgetCommandsTest, DisablingHidesAtOnceAndClearsAPendingHide) {
    create_window();
    mic_in_use->store(true);
    ASSERT_TRUE(set_widget_enabled(app(), *state, platform(), *controller, true));
    EXPECT_TRUE(shown("widget"));
    // Plants a hide that is still waiting. If disabling left it in the record, it could act on a
    // widget that is enabled again later.
    controller->lock().record().hide_pending = clock.now();

    ASSERT_TRUE(set_widget_enabled(app(), *state, platform(), *controller, false));
    EXPECT_FALSE(shown("widget"));
    EXPECT_FALSE(controller->lock().record().hide_pending.has_value());
    // One event per change, in order: true from enabling and false from disabling.
    EXPECT_EQ(events("widget", "widget-visibility-changed"),
              (std::vector<base::Json>{base::Json(true), base::Json(false)}));
    EXPECT_FALSE(settings().widget.enabled);
}

TEST_F(WidgetCommandsTest, SettingsRoundTrip) {
    EXPECT_FALSE(*get_widget_locked(*state, platform())) << "a missing file gives the defaults";
    EXPECT_TRUE(*get_widget_enabled(*state, platform()));
    ASSERT_TRUE(set_widget_locked(*state, platform(), true));
    EXPECT_TRUE(*get_widget_locked(*state, platform()));
    EXPECT_TRUE(events("widget", "widget-lock-changed").empty());
    // Negative coordinates are valid, for example on a monitor to the left of or above the primary
    // one, and must come back unclamped.
    ASSERT_TRUE(save_widget_position(*state, platform(), -1920, -5));
    EXPECT_EQ(settings().widget.position, (config::WidgetPosition{-1920, -5}));

    machine->faults().fail_next(platform::sim::SimFiles::kReplace, 5);
    auto failed = set_widget_locked(*state, platform(), false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to save config: ")) << failed.error();
}

class NoWidgetPlatformTest : public WidgetCommandsTest {
protected:
    NoWidgetPlatformTest() { capabilities.widget_supported = false; }
};

TEST_F(NoWidgetPlatformTest, TheWidgetIsOffAndCannotBeSwitched) {
    // The file says enabled, so the false below comes from the platform's capabilities and not
    // from the saved value.
    saved_enabled(true);
    const std::string bytes = config_bytes();
    EXPECT_FALSE(*get_widget_enabled(*state, platform()));
    // Even switching off is refused, and the file keeps its bytes, so the user's setting is not
    // lost.
    EXPECT_EQ(set_widget_enabled(app(), *state, platform(), *controller, false).error(),
              "Widget is not supported on this platform");
    EXPECT_EQ(config_bytes(), bytes);
}

}  // namespace
}  // namespace ostrelle::commands
