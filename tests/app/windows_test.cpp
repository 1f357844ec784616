/*
 * Drives the window event handler, the window titles and the handling of a second program launch,
 * mostly against fake windows. A typical test builds a WindowEvent, passes it on with a
 * WindowHandlingState tied to the fixture's members, and reads the outcome from window visibility,
 * emitted events, notifications, counters and the settings file. That file lives under a simulated
 * machine's root, whose fault switches make reads or writes fail. The last test sends closes
 * through the shell core instead, where the handler is reached by way of the event loop.
 */
#include "app/windows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/store.h"
#include "logging/log.h"
#include "platform/shell/sim/test_shell.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "widget/fake_app.h"

namespace ostrelle::app {
namespace {

using logging::Level;
using platform::shell::WindowEvent;
using platform::sim::SimFiles;
using testing::FakeApp;

// Answers every call with a default result and counts only cancel_capture, the one call these
// tests care about.
class CountingHotkeyBackend final : public hotkey::HotkeyBackend {
public:
    base::Status start(base::Sender<hotkey::HotkeyRuntimeCommand>, hotkey::HotkeySettings) override { return {}; }
    base::Status apply_settings(hotkey::HotkeySettings) override { return {}; }
    hotkey::HotkeyConflict check_availability(hotkey::HotkeyBinding) override { return {}; }
    base::Status begin_capture() override { return {}; }
    base::Status cancel_capture() override {
        ++cancels;
        return {};
    }
    base::Status suspend() override { return {}; }
    int cancels = 0;
};

class WindowsTest : public ::testing::Test {
protected:
    // Creates the data folder but no config.toml, so a test starts as a first run unless it saves
    // a config itself. The true passed to add_window makes the window start visible, which lets a
    // later hide be noticed.
    void SetUp() override {
        auto made = platform::sim::SimMachine::create(clock_);
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        dir_ = machine_->root() / "data";
        std::filesystem::create_directories(dir_);
        main_ = app_.add_window("main", true);
        guide_ = app_.add_window("guide", true);
        driver_ = app_.add_window("driver", true);
    }

    // Built anew for each event, yet changes last between events: the atomics cannot be copied, so
    // the struct refers to the fixture's own. The two empty braces are the callbacks filled in
    // just below.
    WindowHandlingState state() {
        WindowHandlingState s{consumers_, pending_, dir_, machine_->platform(), &hotkeys_, {}, {}};
        s.recheck_microphone_access = [this] { ++rechecks_; };
        s.set_window_icons = [this](platform::shell::Window& window) { iconed_.push_back(window.label()); };
        return s;
    }
    // Returns whether the handler kept the window.
    bool close(testing::FakeWindow& window) {
        // The handler keeps a window by calling prevent_close; if it never does, the flag stays
        // false. The callback refers to this local, so it may only be called before
        // handle_window_event returns.
        bool prevented = false;
        WindowEvent event;
        event.kind = WindowEvent::Kind::CloseRequested;
        event.prevent_close = [&] { prevented = true; };
        handle_window_event(app_, window, event, state());
        return prevented;
    }
    void focus(testing::FakeWindow& window, bool focused) {
        WindowEvent event;
        event.kind = WindowEvent::Kind::Focused;
        event.focused = focused;
        handle_window_event(app_, window, event, state());
    }
    // A failed load marks the test as failed and yields a default config, so the caller's
    // comparisons still run instead of reading an empty result.
    config::AppConfig saved() {
        auto config = config::load_config(dir_, machine_->platform());
        EXPECT_TRUE(config);
        return config ? *config : config::AppConfig{};
    }
    // Reads in binary mode so that two snapshots can be compared byte for byte, with no
    // line-ending conversion between them.
    std::string file_text() {
        std::ifstream in(dir_ / "config.toml", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The list of shown notifications is guarded by a mutex, so the count is taken under it.
    std::size_t notifications() {
        std::lock_guard g(app_.fake_notifications().mutex);
        return app_.fake_notifications().shown.size();
    }

    // Declared before the machine built on it, so it is destroyed after it.
    base::ManualClock clock_;
    std::unique_ptr<platform::sim::SimMachine> machine_;
    std::filesystem::path dir_;
    FakeApp app_;
    std::shared_ptr<testing::FakeWindow> main_, guide_, driver_;
    // All three bits start set, so a test can tell clearing one bit from clearing the whole mask.
    state::VisualizationConsumers consumers_{state::kMainSpectrum | state::kWidgetLevel | state::kGuideMonitor};
    std::atomic<bool> pending_{false};
    CountingHotkeyBackend hotkeys_;
    int rechecks_ = 0;
    std::vector<std::string> iconed_;
};

// This app has no guide window and its main window refuses the title. The driver window must still
// get its own, so neither a missing window nor a refusal ends the run over the windows.
TEST_F(WindowsTest, TitlesOfTheWindowsThatExist) {
    FakeApp app;
    auto main = app.add_window("main");
    auto driver = app.add_window("driver");
    main->fail_title = "refused";
    apply_window_titles(app);
    EXPECT_EQ(driver->title(), "Virtual Microphone");
    EXPECT_EQ(main->title(), "");

    apply_window_titles(app_);
    EXPECT_EQ(main_->title(), "Ostrelle");
    EXPECT_EQ(guide_->title(), "Ostrelle Setup");
    EXPECT_EQ(driver_->title(), "Virtual Microphone");
}

// With no settings file yet, the first close shows the tray notice and stores tray_notified. The
// second close gets a fresh WindowHandlingState, so only the stored flag can keep it quiet.
// Cancelling a hotkey capture is not tied to that flag and happens on both closes.
TEST_F(WindowsTest, ClosingMainHidesItAndNotifiesOnceOnAFreshSettingsFile) {
    logging::LogCapture log;
    EXPECT_TRUE(close(*main_));
    EXPECT_FALSE(main_->visible());
    EXPECT_EQ(consumers_.load(), state::kWidgetLevel | state::kGuideMonitor) << "only the main spectrum bit is cleared";
    const auto hidden = app_.emitted("main-window-hidden");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].target, "main");
    EXPECT_TRUE(hidden[0].payload.is_null());
    ASSERT_EQ(notifications(), 1u);
    EXPECT_EQ(app_.fake_notifications().shown[0],
              std::make_pair(std::string("Ostrelle"),
                             std::string("Ostrelle is still running in the system tray. Right-click the tray icon "
                                         "for options.")));
    EXPECT_TRUE(saved().tray_notified);
    EXPECT_EQ(log.count(Level::Info, "ostrelle", "Tray: first-minimize notification shown"), 1u);

    // Shown again so that the second close starts from a visible window, as the first did.
    main_->show();
    EXPECT_TRUE(close(*main_));
    EXPECT_EQ(notifications(), 1u) << "the second close shows nothing";
    EXPECT_EQ(hotkeys_.cancels, 2) << "a capture must not outlive the hidden page";
}

// The config is saved before the fault is set, so reads succeed and only writes fail.
// tray_notified therefore stays false on disk, and each close takes itself for the first: two
// closes, two notices, two log lines.
TEST_F(WindowsTest, AnUnwritableSettingsFileShowsTheNoticeAtEveryClose) {
    ASSERT_TRUE(config::save_config(config::AppConfig{}, dir_, machine_->platform()));
    machine_->faults().fail_always(SimFiles::kWrite, platform::sim::errors::kAccessDenied);
    logging::LogCapture log;
    EXPECT_TRUE(close(*main_));
    EXPECT_TRUE(close(*main_));
    EXPECT_EQ(notifications(), 2u);
    EXPECT_EQ(log.count(Level::Info, "ostrelle", "Tray: first-minimize notification shown"), 2u);
}

// When the settings cannot be read there is no telling whether the notice was shown before, so it
// is left out. Hiding the window and emitting main-window-hidden do not depend on the file.
TEST_F(WindowsTest, AnUnreadableSettingsFileOnlyHidesMain) {
    ASSERT_TRUE(config::save_config(config::AppConfig{}, dir_, machine_->platform()));
    machine_->faults().fail_always(SimFiles::kRead, platform::sim::errors::kAccessDenied);
    EXPECT_TRUE(close(*main_));
    EXPECT_FALSE(main_->visible());
    EXPECT_EQ(notifications(), 0u);
    EXPECT_EQ(app_.emitted("main-window-hidden").size(), 1u);
}

// The pending flag decides whether closing the guide counts as a dismissal. The first close finds
// it set, writes the outcome and clears it; the second finds it clear and only hides the window.
TEST_F(WindowsTest, ClosingTheOnboardingGuideRecordsOneDismissal) {
    pending_ = true;
    EXPECT_TRUE(close(*guide_));
    EXPECT_FALSE(guide_->visible());
    EXPECT_FALSE(pending_);
    const auto onboarding = saved().onboarding;
    EXPECT_EQ(onboarding.version_seen, 1u);
    EXPECT_EQ(onboarding.result, config::OnboardingResult::Dismissed);
    EXPECT_TRUE(onboarding.exited_at);

    const std::string before = file_text();
    guide_->show();
    // Time moves on so that a second write with a new exit time would differ from the stored text
    // and be caught by the comparison.
    clock_.advance(std::chrono::seconds(5));
    EXPECT_TRUE(close(*guide_));
    EXPECT_FALSE(guide_->visible());
    EXPECT_EQ(file_text(), before) << "nothing pending, nothing written";
}

// The close is still prevented when the write fails, but the guide is not hidden, so the person
// sees the error and can close again. The pending flag has to survive the failure, or that next
// close would hide the guide without recording anything.
TEST_F(WindowsTest, AFailedDismissalKeepsTheGuideAndStaysPending) {
    ASSERT_TRUE(config::save_config(config::AppConfig{}, dir_, machine_->platform()));
    machine_->faults().fail_always(SimFiles::kWrite, platform::sim::errors::kAccessDenied);
    pending_ = true;
    logging::LogCapture log;
    EXPECT_TRUE(close(*guide_));
    EXPECT_TRUE(guide_->visible());
    EXPECT_TRUE(pending_);
    const auto events = app_.emitted("onboarding-persistence-error");
    ASSERT_EQ(events.size(), 1u);
    // The error goes to the guide alone, the window that is still open to show it.
    EXPECT_EQ(events[0].target, "guide");
    EXPECT_EQ(events[0].payload, base::Json("Could not save setup progress. Please try again."));
    EXPECT_EQ(log.count(Level::Error, "ostrelle", "Failed to persist onboarding dismissal"), 1u);

    // With writes working again the same action succeeds, which shows that the failed attempt left
    // nothing behind that blocks a retry.
    machine_->faults().clear_all();
    EXPECT_TRUE(close(*guide_));
    EXPECT_FALSE(guide_->visible()) << "the next close records and hides";
    EXPECT_EQ(saved().onboarding.result, config::OnboardingResult::Dismissed);
}

// The driver window has no bookkeeping: no event, no settings file and no cancelled capture, in
// contrast to main, whose close does all three.
TEST_F(WindowsTest, ClosingDriverOnlyHidesIt) {
    EXPECT_TRUE(close(*driver_));
    EXPECT_FALSE(driver_->visible());
    EXPECT_TRUE(app_.emitted().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));
    EXPECT_EQ(hotkeys_.cancels, 0);
}

// For a label the handler does not manage it neither prevents the close nor hides the window,
// leaving the outcome to the shell.
TEST_F(WindowsTest, OtherWindowsCloseUntouched) {
    auto other = app_.add_window("widget", true);
    EXPECT_FALSE(close(*other));
    EXPECT_TRUE(other->visible());
}

// Two gains of focus give two rechecks. Main losing focus and the driver window gaining it leave
// the count at 2, so both the label and the direction matter.
TEST_F(WindowsTest, FocusOfMainOrGuideRechecksMicrophoneAccess) {
    focus(*main_, true);
    focus(*guide_, true);
    EXPECT_EQ(rechecks_, 2);
    focus(*main_, false);
    focus(*driver_, true);
    EXPECT_EQ(rechecks_, 2);
}

// A Hidden event covers main disappearing by a route other than its close button. The guide goes
// first to show that its hiding leaves a capture alone.
TEST_F(WindowsTest, HidingMainCancelsAHotkeyCapture) {
    WindowEvent hidden;
    hidden.kind = WindowEvent::Kind::Hidden;
    handle_window_event(app_, *guide_, hidden, state());
    EXPECT_EQ(hotkeys_.cancels, 0);
    handle_window_event(app_, *main_, hidden, state());
    EXPECT_EQ(hotkeys_.cancels, 1);
}

// The widget gets the same event as the others but must be missing from the list, so icons are
// chosen by label. The expected vector also fixes one call per window, in the order of the loop.
TEST_F(WindowsTest, TheProgramsOwnWindowsGetTheirIconsWhenANativeWindowArrives) {
    auto widget = app_.add_window("widget", true);
    WindowEvent arrived;
    arrived.kind = WindowEvent::Kind::HandleChanged;
    for (auto* window : {main_.get(), guide_.get(), driver_.get(), widget.get()}) {
        handle_window_event(app_, *window, arrived, state());
    }
    EXPECT_EQ(iconed_, (std::vector<std::string>{"main", "guide", "driver"}));
}

// The state argument is left out here, so the handler has no settings, flags or hotkeys to work
// with. Main must still be kept and hidden, or closing it early would destroy it.
TEST_F(WindowsTest, BeforeTheStateIsRegisteredClosesStillOnlyHide) {
    bool prevented = false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    event.prevent_close = [&] { prevented = true; };
    handle_window_event(app_, *main_, event);
    EXPECT_TRUE(prevented);
    EXPECT_FALSE(main_->visible());
}

// run_queued returning 0 shows that nothing was even scheduled; the launch is dropped before it
// reaches the event loop.
TEST(SecondaryLaunch, AMinimizedLaunchChangesNothing) {
    logging::LogCapture log;
    FakeApp app;
    handle_secondary_launch(app, {"C:\\Ostrelle\\ostrelle.exe", "--minimized"}, "C:\\");
    EXPECT_EQ(app.run_queued(), 0);
    EXPECT_EQ(log.count(Level::Info, "ostrelle", "Ignoring secondary minimized launch"), 1u);
}

// Handling has two stages: the call only queues the restore, and run_queued then performs it. Each
// can fail with its own warning, so the test first lets the restore fail inside the queued task
// and then makes the queueing itself fail.
TEST(SecondaryLaunch, APlainLaunchRestoresMainOnTheEventLoop) {
    logging::LogCapture log;
    FakeApp app;  // no main window: the restore reports the window commands' error
    handle_secondary_launch(app, {"ostrelle.exe"}, "");
    EXPECT_EQ(log.count(Level::Info, "ostrelle", "Secondary launch received; scheduling main window restoration"), 1u);
    EXPECT_EQ(app.run_queued(), 1);
    ASSERT_EQ(log.count(Level::Warn, "ostrelle", "Failed to restore main window after secondary launch"), 1u);
    EXPECT_EQ(log.records().back().find("error")->value, "Main window was not created at startup");

    app.fail_run_on_main = "loop ended";
    handle_secondary_launch(app, {"ostrelle.exe"}, "");
    EXPECT_EQ(log.count(Level::Warn, "ostrelle", "Failed to schedule secondary launch handling"), 1u);
}

// The operations are plain callbacks, so the order of steps can be tested without windows.
// show_error is captured by reference, and setting it later turns the same operations from success
// to failure.
TEST(SecondaryLaunch, RestoreShowsFirstThenChecksTheInitialSetup) {
    int setups = 0;
    std::optional<std::string> show_error;
    state::RestoreOperations operations;
    operations.show_main_window = [&]() -> platform::shell::ShellStatus {
        if (show_error) return tl::unexpected(*show_error);
        return {};
    };
    operations.maybe_open_initial_setup = [&]() -> platform::shell::ShellResult<std::string> {
        ++setups;
        return std::string("DriverRecovery");
    };
    logging::LogCapture log;
    restore_main_window_after_secondary_launch(operations);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(log.records().back().message, "Main window restored after secondary launch");
    EXPECT_EQ(log.records().back().find("action")->value, "DriverRecovery");

    show_error = "Failed to show main window: gone";
    restore_main_window_after_secondary_launch(operations);
    EXPECT_EQ(setups, 1) << "no setup check when showing failed";
    EXPECT_EQ(log.records().back().find("error")->value, "Failed to show main window: gone");
}

// The match covers the whole argument and its case: a value suffix, a single dash and upper case
// are all rejected, even when passed together.
TEST(LaunchedMinimized, OnlyTheExactArgument) {
    EXPECT_TRUE(launched_minimized({"ostrelle.exe", "--minimized"}));
    EXPECT_FALSE(launched_minimized({"ostrelle.exe"}));
    EXPECT_FALSE(launched_minimized({"ostrelle.exe", "--minimized=1", "-minimized", "--MINIMIZED"}));
}

}  // namespace
}  // namespace ostrelle::app

namespace ostrelle::app {
namespace {

// Over the real shell core: the person's close button keeps "main" loaded but hidden, and the
// page going away also ends a capture it started.
TEST_F(WindowsTest, OverTheShellClosingMainKeepsItAndEndsACapture) {
    // Declared inside the test, so the shell is destroyed before the fixture members its handler
    // uses.
    platform::shell::sim::TestShell shell;
    // Installed before start so that events raised during startup reach the handler too.
    shell.core->set_window_event_handler([&](platform::shell::Window& window, const WindowEvent& event) {
        handle_window_event(shell.app(), window, event, state());
    });
    shell.start();
    // Window calls are made on the shell's event loop rather than on the test's thread.
    ASSERT_TRUE(shell.on_loop([&] { return shell.app().window("main")->show(); }));
    // Takes the route of a close request that the handler may refuse. settle must come before the
    // checks, since the request is worked off on the loop.
    shell.windows->request_close("main");
    shell.settle();
    EXPECT_TRUE(shell.windows->is_open("main"));
    EXPECT_FALSE(shell.windows->is_shown("main"));
    ASSERT_EQ(shell.desktop->notifications().size(), 1u);
    // At least one rather than exactly one, because the close request and the hide that follows it
    // can each cancel the capture.
    EXPECT_GE(hotkeys_.cancels, 1);

    // The count so far is kept so that only cancels caused by the second close can satisfy the
    // last check.
    const int before = hotkeys_.cancels;
    ASSERT_TRUE(shell.on_loop([&] { return shell.app().window("main")->show(); }));
    shell.windows->close_by_user("main");
    shell.settle();
    EXPECT_GT(hotkeys_.cancels, before) << "a closed browser window hides the page too";
}

}  // namespace
}  // namespace ostrelle::app
