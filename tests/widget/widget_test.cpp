/*
 * Checks the widget's controller, default placement, window creation, context menu and position
 * lock without a real desktop. Controller tests take the guard from lock(), pass it to the stream,
 * tick, show and hide functions, and then compare the guarded record with the fake window, the
 * shared consumer bits and the emitted events. Time comes from a ManualClock, so the three-second
 * hide delay is stepped through and takes effect on a tick. The lock tests save and reload the
 * configuration through a simulated machine, and the last test runs two threads against one
 * controller.
 */
#include "widget/widget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/store.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "widget/fake_app.h"

namespace ostrelle::widget {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using platform::shell::MonitorInfo;
using testing::FakeApp;
using testing::FakeWindow;

// Stands in for the system call that puts the widget back on top. The handle is recorded before
// the failure is returned, so count() includes failed attempts.
class RecordingTopmost final : public TopmostRestorer {
public:
    platform::shell::ShellStatus restore_topmost(platform::shell::NativeWindowHandle window) override {
        std::lock_guard g(mutex);
        handles.push_back(window);
        if (fail) return tl::unexpected(*fail);
        return {};
    }
    std::size_t count() {
        std::lock_guard g(mutex);
        return handles.size();
    }
    std::mutex mutex;
    std::vector<platform::shell::NativeWindowHandle> handles;
    std::optional<std::string> fail;
};

// Builds a monitor rectangle; x and y may be negative for a display left of or above the primary
// one.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    MonitorInfo m;
    m.name = "display";
    m.position = {x, y};
    m.width = width;
    m.height = height;
    return m;
}

// Controllers from make() share the clock, consumer bits and restorer of the fixture, and the
// window starts hidden because add_window hides by default.
class WidgetControllerTest : public ::testing::Test {
protected:
    void SetUp() override { window_ = app_.add_window("widget"); }

    // Returning the temporary directly builds the controller in the caller's variable, so it need
    // not be copyable or movable.
    WidgetController make(bool enabled) { return WidgetController(clock_, enabled, consumers_, topmost_); }

    // Counts the visibility events with exactly this payload and, on the way, checks that every
    // one was addressed to the widget.
    std::size_t visibility_events(bool visible) const {
        std::size_t n = 0;
        for (const auto& e : app_.emitted(kVisibilityEvent)) {
            EXPECT_EQ(e.target, "widget");
            if (e.payload == base::Json(visible)) ++n;
        }
        return n;
    }
    bool level_bit() const { return (consumers_->load() & state::kWidgetLevel) != 0; }

    base::ManualClock clock_;
    FakeApp app_;
    std::shared_ptr<FakeWindow> window_;
    // Starts with a bit already set, so a test can see that the widget changes its own bit and
    // leaves the others.
    std::shared_ptr<state::VisualizationConsumers> consumers_ = std::make_shared<state::VisualizationConsumers>(1u);
    std::shared_ptr<RecordingTopmost> topmost_ = std::make_shared<RecordingTopmost>();
};

TEST_F(WidgetControllerTest, StreamStartShowsTheWidgetAndSetsTheLevelBit) {
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_started(guard, app_);

    EXPECT_TRUE(guard.record().shown);
    EXPECT_TRUE(window_->visible());
    EXPECT_TRUE(level_bit());
    EXPECT_EQ(consumers_->load() & state::kMainSpectrum, state::kMainSpectrum) << "other consumers untouched";
    EXPECT_EQ(visibility_events(true), 1u);
    // One show restores the z-order once, with the handle that the window itself reported.
    ASSERT_EQ(topmost_->count(), 1u);
    EXPECT_EQ(topmost_->handles[0], window_->handle);
}

// The forwarder passes every 10 ms; whatever the phase of the stop, the widget goes between 3.00
// and 3.01 s after it.
TEST_F(WidgetControllerTest, HideFollowsTheStopAfterThreeSecondsOnTenMillisecondPasses) {
    // The phase is how far the stop falls after a 10 ms mark.
    for (auto phase : {0ms, 1ms, 5ms, 9ms}) {
        SCOPED_TRACE(phase.count());
        WidgetController controller = make(true);
        // The phases share one window, so each begins from a hidden one along with its new
        // controller.
        window_->hide();
        auto guard = controller.lock();
        on_stream_started(guard, app_);
        clock_.advance(phase);
        const base::TimePoint stopped = clock_.now();
        on_stream_stopped(guard);
        ASSERT_TRUE(guard.record().hide_pending);

        std::optional<base::Duration> hidden_after;
        // 400 passes cover about four seconds, which ends the loop if the hide never comes; the
        // assertion after it then fails.
        for (int pass = 0; pass < 400 && !hidden_after; ++pass) {
            // The first step is shortened so that passes stay on the 10 ms marks. With phase 9 the
            // stop is at 9 ms, the hide is due at 3009 and the pass at 3010 does it, 3001 ms after
            // the stop; with phase 1 it takes 3009 ms.
            clock_.advance(10ms - (pass == 0 ? phase : 0ms));
            tick(guard, app_);
            if (!guard.record().shown) hidden_after = clock_.now() - stopped;
        }
        ASSERT_TRUE(hidden_after);
        EXPECT_GE(*hidden_after, 3000ms);
        EXPECT_LE(*hidden_after, 3010ms);
        EXPECT_FALSE(window_->visible());
        EXPECT_FALSE(guard.record().hide_pending);
        EXPECT_FALSE(level_bit());
    }
}

TEST_F(WidgetControllerTest, JustBeforeThreeWholeSecondsNothingIsHidden) {
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_started(guard, app_);
    on_stream_stopped(guard);
    clock_.advance(2999ms);
    tick(guard, app_);
    EXPECT_TRUE(window_->visible());
    // The limit is inclusive: nothing happens at 2999 ms, and the tick at exactly 3000 ms hides.
    clock_.advance(1ms);
    tick(guard, app_);
    EXPECT_FALSE(window_->visible());
    EXPECT_EQ(visibility_events(false), 1u);
}

TEST_F(WidgetControllerTest, ARestartWithinTheDelayCancelsTheHideAndReassertsTopmost) {
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_started(guard, app_);
    on_stream_stopped(guard);
    clock_.advance(2500ms);
    on_stream_started(guard, app_);
    EXPECT_FALSE(guard.record().hide_pending);
    // Far beyond the delay, so a hide that was still armed would show up in this tick.
    clock_.advance(10s);
    tick(guard, app_);

    EXPECT_TRUE(window_->visible());
    EXPECT_EQ(window_->hides, 0);
    EXPECT_EQ(visibility_events(true), 1u) << "no second visibility event for an already shown widget";
    // One restore from the first show and one from the restart, though the widget was visible all
    // along.
    EXPECT_EQ(topmost_->count(), 2u);
}

TEST_F(WidgetControllerTest, ASecondStopDoesNotPushTheHideBack) {
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_started(guard, app_);
    on_stream_stopped(guard);
    // A copy of the armed time, to compare after the second stop.
    const auto armed = guard.record().hide_pending;
    clock_.advance(2s);
    on_stream_stopped(guard);
    // The delay still counts from the first stop, so the hide stays due at 3 s and does not move
    // to 5 s.
    EXPECT_EQ(guard.record().hide_pending, armed);
}

// With nothing shown there is nothing to hide, and an armed time would be left over for a later
// show.
TEST_F(WidgetControllerTest, StopWhileHiddenArmsNothing) {
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_stopped(guard);
    EXPECT_FALSE(guard.record().hide_pending);
}

TEST_F(WidgetControllerTest, ADisabledWidgetIsNeverShown) {
    logging::LogCapture log;
    WidgetController controller = make(false);
    auto guard = controller.lock();
    on_stream_started(guard, app_);
    EXPECT_FALSE(guard.record().shown);
    // The window is not even asked to show; the debug line is the trace that the stream start
    // leaves.
    EXPECT_EQ(window_->shows, 0);
    EXPECT_EQ(log.count(Level::Debug, kLogTarget, "WidgetController: stream run but widget disabled"), 1u);
}

TEST_F(WidgetControllerTest, AFailedShowLeavesTheWidgetHidden) {
    logging::LogCapture log;
    window_->fail_show = "no browser";
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_started(guard, app_);
    // The record and the bit follow the window's answer, so a failed show must leave both as they
    // were and send no event.
    EXPECT_FALSE(guard.record().shown);
    EXPECT_FALSE(level_bit());
    EXPECT_EQ(visibility_events(true), 0u);
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "WidgetController: failed to show widget"), 1u);
    // The stream handler has no result and logs the failure, while show_widget returns it with a
    // prefix before the window's own text.
    auto shown = show_widget(guard, app_);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Failed to show widget: no browser");
}

TEST_F(WidgetControllerTest, AFailedHideIsRetriedThreeSecondsLater) {
    logging::LogCapture log;
    WidgetController controller = make(true);
    auto guard = controller.lock();
    on_stream_started(guard, app_);
    on_stream_stopped(guard);
    window_->fail_hide = "busy";
    clock_.advance(3s);
    tick(guard, app_);
    EXPECT_TRUE(guard.record().shown);
    // The stop was at 0 s and the failed attempt at 3 s, so the next attempt is due at 6 s: the
    // tick at 5.99 s does nothing and the one at 6 s hides. Re-arming keeps the 10 ms passes from
    // retrying every time.
    EXPECT_EQ(guard.record().hide_pending, clock_.now()) << "re-armed at the failed attempt";
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "WidgetController: failed to hide widget"), 1u);

    window_->fail_hide.reset();
    clock_.advance(2990ms);
    tick(guard, app_);
    EXPECT_TRUE(guard.record().shown);
    clock_.advance(10ms);
    tick(guard, app_);
    EXPECT_FALSE(guard.record().shown);
}

TEST_F(WidgetControllerTest, ShowAndHideErrorsNameTheMissingWindow) {
    FakeApp empty;
    WidgetController controller = make(true);
    auto guard = controller.lock();
    EXPECT_TRUE(hide_widget(guard, empty)) << "hiding a widget that is not shown needs no window";
    EXPECT_EQ(show_widget(guard, empty).error(), "Widget window not found");
    // Set by hand, because hide_widget succeeds early for a widget that is not shown and would
    // never look for the window.
    guard.record().shown = true;
    EXPECT_EQ(hide_widget(guard, empty).error(), "Widget window not found");
    window_->fail_hide = "gone";
    // This reaches the window because the failed hide before it left shown set to true.
    EXPECT_EQ(hide_widget(guard, app_).error(), "Failed to hide widget: gone");
}

TEST_F(WidgetControllerTest, TopmostFailuresAreLoggedAndDoNotFailTheShow) {
    logging::LogCapture log;
    WidgetController controller = make(true);
    auto guard = controller.lock();
    // The first show fails to get a handle. The second gets one but the restorer refuses it, so
    // each warning is logged once; it also shows that an already shown widget is raised again.
    window_->fail_handle = "no native window yet";
    EXPECT_TRUE(show_widget(guard, app_));
    window_->fail_handle.reset();
    topmost_->fail = "Access is denied. (os error 5)";
    EXPECT_TRUE(show_widget(guard, app_));
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "WidgetController: failed to get widget window handle"), 1u);
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "WidgetController: failed to restore topmost z-order"), 1u);
}

// The bit tells other code whether the widget needs its data, so it must follow the window even
// when the event could not be sent.
TEST_F(WidgetControllerTest, AFailedVisibilityEmitStillChangesTheBit) {
    logging::LogCapture log;
    app_.fail_emit = "closed";
    WidgetController controller = make(true);
    auto guard = controller.lock();
    ASSERT_TRUE(show_widget(guard, app_));
    EXPECT_TRUE(level_bit());
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "WidgetController: failed to emit visibility change"), 1u);
}

// An empty current means that the window reports no monitor, which sends the search to the
// available list. warns marks the case where that is empty too.
struct PositionCase {
    const char* name;
    std::optional<MonitorInfo> current;
    std::vector<MonitorInfo> available;
    std::pair<std::int32_t, std::int32_t> expected;
    bool warns;
};

TEST(DefaultWidgetPosition, FromTheMonitorsFullRectangle) {
    // x is the monitor's left edge plus half of its width less 220; y is its bottom edge less 136,
    // the 56 of the widget's height and a gap of 80. For 1920 by 1080 this gives 1700 / 2 = 850
    // and 1080 - 136 = 944. A width of 1367 gives 573.5, cut to 573. In the last case x would pass
    // the 32-bit limit and is held at 2147483647, while y is 100 - 136 = -36.
    const PositionCase cases[] = {
        {"primary 1080p", monitor(0, 0, 1920, 1080), {}, {850, 944}, false},
        {"left of primary", monitor(-2560, -200, 2560, 1440), {}, {-1390, 1104}, false},
        {"odd width truncates", monitor(0, 0, 1367, 768), {}, {573, 632}, false},
        {"no current: first available", std::nullopt, {monitor(100, 0, 1280, 720), monitor(0, 0, 1920, 1080)},
         {630, 584}, false},
        {"no monitor information", std::nullopt, {}, {0, 0}, true},
        {"saturates", monitor(2147483000, 0, 4000000000u, 100), {}, {2147483647, -36}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a warning from one is not counted in the next.
        logging::LogCapture log;
        FakeApp app;
        app.add_window("widget")->monitor = c.current;
        app.monitors = c.available;
        EXPECT_EQ(default_widget_position(app), c.expected);
        EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Widget: could not determine monitor info, using (0, 0)"),
                  c.warns ? 1u : 0u);
    }
}

TEST(DefaultWidgetPosition, WithoutTheWindowOrWithUnreadableMonitorsIsTheOrigin) {
    logging::LogCapture log;
    FakeApp no_window;
    // A usable monitor is listed on purpose: without the widget window it must not be used.
    no_window.monitors = {monitor(0, 0, 1920, 1080)};
    EXPECT_EQ(default_widget_position(no_window), std::make_pair(0, 0));

    FakeApp broken;
    auto window = broken.add_window("widget");
    window->fail_monitor = "lost";
    broken.fail_monitors = "lost";
    EXPECT_EQ(default_widget_position(broken), std::make_pair(0, 0));
    // One warning from each of the two applications.
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Widget: could not determine monitor info, using (0, 0)"), 2u);
}

TEST(CreateWidgetWindow, HiddenTopmostPillWithoutFocus) {
    FakeApp app;
    // Has to be set before creation, since the default place is worked out inside
    // create_widget_window.
    app.monitor_for_new_windows = monitor(0, 0, 1920, 1080);
    ASSERT_TRUE(create_widget_window(app, config::WidgetConfig{}));
    auto window = app.fake_window("widget");
    ASSERT_TRUE(window);
    const auto& c = window->config();
    EXPECT_EQ(c.page, "widget.html");
    EXPECT_EQ(c.title, "Ostrelle Widget");
    EXPECT_EQ(c.inner_width, 220);
    EXPECT_EQ(c.inner_height, 56);
    // Joined with ||, so a single flag that is on fails the check; the next line uses && for those
    // that must all be on.
    EXPECT_FALSE(c.resizable || c.minimizable || c.maximizable || c.closable || c.decorations || c.shadow);
    EXPECT_TRUE(c.transparent && c.always_on_top && c.skip_taskbar);
    // Created hidden and without focus, so it neither flashes up nor takes the keyboard before the
    // controller shows it.
    EXPECT_FALSE(c.visible || c.focused);
    EXPECT_EQ(window->position(), (platform::shell::PhysicalPosition{850, 944}));
}

TEST(CreateWidgetWindow, ASavedPositionIsUsedUnchangedEvenOffScreen) {
    FakeApp app;
    app.monitor_for_new_windows = monitor(0, 0, 1920, 1080);
    config::WidgetConfig saved;
    saved.position = config::WidgetPosition{-40000, 90000};
    ASSERT_TRUE(create_widget_window(app, saved));
    auto window = app.fake_window("widget");
    EXPECT_EQ(window->config().position, (platform::shell::PhysicalPosition{-40000, 90000}));
    // The saved place went in with the window's configuration, so there was no later move. It is
    // neither clamped nor checked against the monitor.
    EXPECT_EQ(window->moves, 0);
}

TEST(CreateWidgetWindow, BuildErrorsAreReturnedAndPlacementErrorsOnlyLogged) {
    FakeApp failing;
    failing.fail_create_window = "no browser";
    EXPECT_EQ(create_widget_window(failing, {}).error(), "no browser");

    logging::LogCapture log;
    FakeApp app;
    // The default place is set once the window exists, so by then a failure can be logged and the
    // usable window kept.
    app.fail_position_for_new_windows = "moved away";
    ASSERT_TRUE(create_widget_window(app, {}));
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Widget: failed to set default position: moved away"), 1u);
    EXPECT_EQ(log.count(Level::Info, kLogTarget, "Widget window created (enabled=true, position=None)"), 1u);
}

TEST(WidgetContextMenu, OneLockCheckItem) {
    FakeWindow window("widget");
    for (bool locked : {false, true}) {
        ASSERT_TRUE(build_widget_context_menu(window, locked));
        platform::shell::Menu expected;
        // The last field is the check mark, which must follow the lock state passed in.
        expected.items.push_back({"widget-lock-position", "Lock Position", true, locked});
        EXPECT_EQ(window.popups.back(), expected);
    }
    // An error from opening the popup is returned to the caller unchanged.
    window.fail_popup = "no cursor";
    EXPECT_EQ(build_widget_context_menu(window, false).error(), "no cursor");
}

// Gives each test its own simulated machine and data directory. clock_ is declared before
// machine_, so it outlives the machine that was created with it.
class WidgetLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = platform::sim::SimMachine::create(clock_);
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        dir_ = machine_->root() / "data";
        std::filesystem::create_directories(dir_);
    }
    // Loads the configuration again, so it checks what was really saved and not a value in memory.
    // A failed load is reported and counts as unlocked.
    bool saved_locked() {
        auto config = config::load_config(dir_, machine_->platform());
        EXPECT_TRUE(config);
        return config && config->widget.locked;
    }

    base::ManualClock clock_;
    std::unique_ptr<platform::sim::SimMachine> machine_;
    std::filesystem::path dir_;
    FakeApp app_;
};

TEST_F(WidgetLockTest, ChoosingTheItemTwiceReturnsTheLockToItsFirstValue) {
    logging::LogCapture log;
    // No configuration has been saved yet, so the toggle starts from the default, unlocked, and
    // gives true.
    ASSERT_TRUE(toggle_widget_lock(app_, kLockMenuItemId, dir_, machine_->platform()));
    EXPECT_TRUE(saved_locked());
    ASSERT_TRUE(toggle_widget_lock(app_, kLockMenuItemId, dir_, machine_->platform()));
    EXPECT_FALSE(saved_locked());
    // One event for each toggle, in order, each carrying the new value.
    const auto events = app_.emitted(kLockEvent);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "widget");
    EXPECT_EQ(events[0].payload, base::Json(true));
    EXPECT_EQ(events[1].payload, base::Json(false));
    EXPECT_EQ(log.count(Level::Info, kLogTarget, "Widget: lock position toggled to true"), 1u);
}

TEST_F(WidgetLockTest, OtherIdsChangeNothing) {
    // An id that belongs to another menu is a success, not an error, and it neither writes the
    // configuration nor emits.
    ASSERT_TRUE(toggle_widget_lock(app_, "open", dir_, machine_->platform()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));
    EXPECT_TRUE(app_.emitted().empty());
}

TEST_F(WidgetLockTest, ASaveFailureKeepsTheLockAndSendsNothing) {
    // Saves an unlocked configuration first, so there is a known value on disk that the failing
    // save must leave in place.
    ASSERT_TRUE(config::save_config(config::AppConfig{}, dir_, machine_->platform()));
    machine_->faults().fail_always(platform::sim::SimFiles::kWrite, platform::sim::errors::kDiskFull);
    EXPECT_FALSE(toggle_widget_lock(app_, kLockMenuItemId, dir_, machine_->platform()));
    // Faults are lifted before reading back, so the check sees the file and not the injected
    // error.
    machine_->faults().clear_all();
    EXPECT_FALSE(saved_locked());
    EXPECT_TRUE(app_.emitted(kLockEvent).empty());
}

TEST_F(WidgetLockTest, TheMenuHandlerLogsFailures) {
    logging::LogCapture log;
    // This application manages no state, so the lock item is recognised but cannot be carried out.
    // The unrelated "quit" is ignored, hence a single warning.
    handle_widget_menu_event(app_, {"widget-lock-position"});  // no application state yet
    handle_widget_menu_event(app_, {"quit"});
    EXPECT_EQ(log.count(Level::Warn, "ostrelle",
                        "Failed to handle widget menu event: application state is not ready"),
              1u);
}

// The event forwarder drives the controller on its thread while the event loop runs widget
// commands that hold the same mutex across a show or hide. Neither may wait for the other.
TEST(WidgetControllerConcurrency, ForwarderAndCommandsShareTheMutexWithoutDeadlock) {
    base::ManualClock clock;
    FakeApp app;
    app.add_window("widget");
    auto consumers = std::make_shared<state::VisualizationConsumers>(0u);
    auto controller = std::make_shared<WidgetController>(clock, true, consumers, std::make_shared<RecordingTopmost>());
    std::atomic<bool> done{false};

    std::thread forwarder([&] {
        // Starts fall on passes 0, 50, 100 and stops on 25, 75, 125, with a tick on every pass.
        for (int pass = 0; pass < 2000; ++pass) {
            auto guard = controller->lock();
            if (pass % 50 == 0) on_stream_started(guard, app);
            if (pass % 50 == 25) on_stream_stopped(guard);
            tick(guard, app);
        }
        done = true;
    });
    std::thread event_loop([&] {
        int i = 0;
        // Runs until the forwarder has made its passes, so the number of commands differs from run
        // to run.
        while (!done) {
            {
                // As set_widget_enabled does: the mutex held across the show or hide.
                auto guard = controller->lock();
                // A hide armed earlier by the forwarder must not undo the command that follows.
                guard.record().hide_pending.reset();
                // Two shows, then one hide: i = 1 and 2 enable, 3 disables.
                const bool enable = (++i % 3) != 0;
                auto changed = enable ? show_widget(guard, app) : hide_widget(guard, app);
                EXPECT_TRUE(changed) << changed.error();
                // Set under the same guard as the show or hide, so the forwarder cannot see one
                // without the other.
                guard.record().enabled = enable;
            }
            clock.advance(7ms);
        }
    });
    // The forwarder is joined first, as its done flag is what ends the other loop.
    forwarder.join();
    event_loop.join();

    auto guard = controller->lock();
    // Both threads have ended, so the values are final. Their order varies between runs; what must
    // hold is that record, level bit and window agree.
    EXPECT_EQ(guard.record().shown, (consumers->load() & state::kWidgetLevel) != 0);
    EXPECT_EQ(guard.record().shown, app.fake_window("widget")->visible());
}

}  // namespace
}  // namespace ostrelle::widget
