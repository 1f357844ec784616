/*
 * Checks the tray menu from the inside out: first the pure step from driver presence, mute and
 * microphone use to a view, next the icon pictures, then creation, refresh and event handling
 * against a fake app on a simulated machine, and at the end the same path through the shell core.
 * The fixture passes the menu callbacks that count their calls and return scripted errors, so a
 * test fires an event and then reads the counters, the tray's contents and the captured log. The
 * driver is present when a fixture test begins, and tests of the setup state remove it themselves.
 */
#include "tray/status_menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "logging/log.h"
#include "platform/shell/sim/test_shell.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "state/app_state.h"
#include "widget/fake_app.h"

namespace ostrelle::tray {
namespace {

using logging::Level;
using platform::shell::MouseButton;
using platform::shell::TrayEvent;
using platform::shell::TrayEventKind;
using testing::FakeApp;

// A missing driver outranks mute, and mute outranks microphone use. The combination {false, true,
// true} is both muted and in use, yet it must read "Setup required".
TEST(StatusMenuView, TheFirstHoldingTestDecides) {
    struct Case {
        bool driver, muted, in_use;
        StatusMenuView expected;
    };
    // The last field of the view says whether the mute item can be chosen. It follows the driver
    // alone, so it is false in the first two rows and true in the rest.
    const Case cases[] = {
        {false, true, true, {"Setup required", "Mute Unavailable", TrayIconState::NeedsSetup, false}},
        {false, false, false, {"Setup required", "Mute Unavailable", TrayIconState::NeedsSetup, false}},
        {true, true, true, {"Muted", "Unmute", TrayIconState::Muted, true}},
        {true, true, false, {"Muted", "Unmute", TrayIconState::Muted, true}},
        {true, false, true, {"Microphone in use", "Mute", TrayIconState::Processing, true}},
        {true, false, false, {"Microphone not in use", "Mute", TrayIconState::Idle, true}},
    };
    for (const auto& c : cases) {
        // A gtest message prints a bool as a word, so a failure in the fifth row is traced as
        // "truefalsetrue".
        SCOPED_TRACE(::testing::Message() << c.driver << c.muted << c.in_use);
        EXPECT_EQ(derive_status_menu_view(c.driver, c.muted, c.in_use), c.expected);
    }
    // The tooltip wraps the view's status text, so a change to one of those texts also shows up in
    // the tooltips expected further down.
    EXPECT_EQ(status_tooltip(derive_status_menu_view(true, false, true)), "Ostrelle (Microphone in use)");
}

TEST(StatusMenuItems, ThreePlainItemsInOrder) {
    // Without the driver the mute item keeps its place and is merely disabled. Later tests rely on
    // this when they read the item by position as items[1].
    const auto menu = build_status_menu_items(derive_status_menu_view(false, false, false));
    platform::shell::Menu expected;
    expected.items = {{"open", "Open", true, std::nullopt},
                      {"mute_toggle", "Mute Unavailable", false, std::nullopt},
                      {"quit", "Quit", true, std::nullopt}};
    EXPECT_EQ(menu, expected);
}

TEST(StatusMenuRouting, MenuIdsAndOnlyALeftDoubleClick) {
    EXPECT_EQ(action_for_menu_id("open"), StatusMenuAction::Open);
    EXPECT_EQ(action_for_menu_id("mute_toggle"), StatusMenuAction::ToggleMute);
    EXPECT_EQ(action_for_menu_id("quit"), StatusMenuAction::Quit);
    // An id that belongs to another menu gives no action rather than an error, and the comparison
    // is case-sensitive, so "Open" is as foreign as the widget's id.
    EXPECT_EQ(action_for_menu_id("widget-lock-position"), std::nullopt);
    EXPECT_EQ(action_for_menu_id("Open"), std::nullopt);

    EXPECT_EQ(action_for_tray_event({"main-tray", TrayEventKind::DoubleClick, MouseButton::Left, true}),
              StatusMenuAction::Open);
    // Each row misses the left double click by its kind or its button. The first has the right
    // button but a single click, the third the right kind but the other button.
    const TrayEvent ignored[] = {
        {"main-tray", TrayEventKind::Click, MouseButton::Left, true},
        {"main-tray", TrayEventKind::Click, MouseButton::Right, true},
        {"main-tray", TrayEventKind::DoubleClick, MouseButton::Right, true},
        {"main-tray", TrayEventKind::DoubleClick, MouseButton::Middle, true},
        {"main-tray", TrayEventKind::Enter, MouseButton::Left, true},
        {"main-tray", TrayEventKind::Move, MouseButton::Left, true},
        {"main-tray", TrayEventKind::Leave, MouseButton::Left, true},
    };
    for (const auto& event : ignored) EXPECT_EQ(action_for_tray_event(event), std::nullopt);
}

TEST(TrayIcons, SevenDistinctPicturesOfThirtyTwoPixels) {
    std::vector<platform::shell::RgbaImage> seen;
    // Light has to come first: the positions used below count four light pictures at 0 to 3 and
    // four dark ones at 4 to 7.
    for (bool light : {true, false}) {
        for (auto state : {TrayIconState::Idle, TrayIconState::Processing, TrayIconState::Muted,
                           TrayIconState::NeedsSetup}) {
            auto png = tray_icon_png(state, light);
            // Bit depth 8, colour type 6 (RGBA), no interlace.
            ASSERT_GT(png.size(), 33u);
            // These offsets hold because a PNG opens with an 8-byte signature and a 25-byte header
            // chunk, 33 bytes together. The header's data starts at byte 16 with width and height
            // of four bytes each, which puts the bit depth at 24, the colour type at 25 and the
            // interlace method at 28.
            EXPECT_EQ(png[24], 8);
            EXPECT_EQ(png[25], 6);
            EXPECT_EQ(png[28], 0);
            auto image = decode_tray_icon_png(png);
            ASSERT_TRUE(image) << image.error();
            EXPECT_EQ(image->width, 32u);
            EXPECT_EQ(image->height, 32u);
            EXPECT_EQ(image->rgba.size(), 32u * 32u * 4u);
            seen.push_back(*image);
        }
    }
    // Light Idle, Processing, Muted, NeedsSetup, then dark; only dark NeedsSetup repeats dark Idle.
    EXPECT_EQ(seen[7], seen[4]);
    // Position 7 is left out because it equals position 4 by design. The remaining seven pictures
    // make 21 pairs, and each pair must differ.
    for (std::size_t i = 0; i < 7; ++i) {
        for (std::size_t j = i + 1; j < 7; ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
    }
}

// Shape is carried by alpha alone. A half-covered edge pixel must keep the full colour: light
// Muted at alpha 128 is still 220, 38, 38 and not the premultiplied 110, 19, 19.
TEST(TrayIcons, OneFlatColourOnTransparency) {
    struct Case {
        TrayIconState state;
        bool light;
        std::uint8_t r, g, b;
    };
    const Case cases[] = {
        {TrayIconState::Idle, true, 98, 114, 135},     {TrayIconState::Processing, true, 4, 120, 87},
        {TrayIconState::Muted, true, 220, 38, 38},     {TrayIconState::NeedsSetup, true, 107, 114, 128},
        {TrayIconState::Idle, false, 163, 163, 163},   {TrayIconState::Processing, false, 52, 211, 153},
        {TrayIconState::Muted, false, 248, 113, 113},  {TrayIconState::NeedsSetup, false, 163, 163, 163},
    };
    for (const auto& c : cases) {
        auto image = decode_tray_icon_png(tray_icon_png(c.state, c.light));
        ASSERT_TRUE(image);
        std::size_t opaque = 0, transparent = 0;
        // Pixels are four bytes each, red, green, blue and alpha, so the loop steps by four and
        // reads alpha at offset 3.
        for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
            const std::uint8_t a = image->rgba[i + 3];
            // The colour under a fully transparent pixel cannot be seen, so it is not compared.
            if (a == 0) {
                ++transparent;
                continue;
            }
            // Partly transparent pixels enter neither count, but their colour is still compared
            // below.
            if (a == 255) ++opaque;
            EXPECT_EQ(image->rgba[i], c.r);
            EXPECT_EQ(image->rgba[i + 1], c.g);
            EXPECT_EQ(image->rgba[i + 2], c.b);
        }
        // Out of 1024 pixels, these two floors rule out both an empty picture and a filled square
        // while leaving the drawing itself some freedom.
        EXPECT_GT(opaque, 60u);
        EXPECT_GT(transparent, 500u);
    }
    // The stroke runs across the top-left corner, where the plain microphone is empty.
    auto muted = decode_tray_icon_png(tray_icon_png(TrayIconState::Muted, true));
    auto idle = decode_tray_icon_png(tray_icon_png(TrayIconState::Idle, true));
    // This is the alpha byte of the pixel in column 5 of row 5: pixel number 165, times four
    // bytes, plus 3, gives 663.
    const std::size_t corner = (5 * 32 + 5) * 4 + 3;
    EXPECT_EQ(muted->rgba[corner], 255);
    EXPECT_EQ(idle->rgba[corner], 0);
}

TEST(TrayIcons, BrokenBytesAreRefusedWithTheirStep) {
    // Eight bytes are as long as a PNG signature but do not match it, so decoding has to stop at
    // the header.
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(decode_tray_icon_png(garbage).error(), "Failed to read PNG header");
    auto png = tray_icon_png(TrayIconState::Idle, true);
    // The first 33 bytes are the signature and the header chunk. The other 12 only begin the next
    // chunk, so the failure moves from the header step to the frame step.
    std::vector<std::uint8_t> cut(png.begin(), png.begin() + 45);  // header intact, data cut short
    EXPECT_EQ(decode_tray_icon_png(cut).error(), "Failed to decode PNG frame");
}

// Holds a simulated machine with the driver installed, a fake app, and the flags, counters and
// scripted errors that the callbacks from state() use. The members are declared so that app_,
// which may hold a tray and its handlers, is destroyed before machine_.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = platform::sim::SimMachine::create(clock_);
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use
        // machine_ without checking it.
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        ASSERT_TRUE(machine_->driver().install());
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when machine_ may be null, and after tests that
        // have already uninstalled the driver.
        if (machine_ && machine_->driver().installed()) machine_->driver().uninstall();
    }

    // Builds a new state on each call, with callbacks that point back to this fixture. Handlers
    // made from it may be called only while the fixture lives.
    StatusMenuState state() {
        StatusMenuState s{machine_->platform(), muted_, in_use_, {}, {}};
        s.toggle_mute = [this]() -> mute_control::MuteResult {
            // Attempts are counted before the scripted error is looked at, so a failed toggle
            // still counts. It leaves muted_ as it was, while a successful one returns the new
            // value.
            ++toggles_;
            if (toggle_error_) return tl::unexpected(*toggle_error_);
            muted_ = !muted_;
            return muted_.load();
        };
        s.open.show_main_window = [this]() -> platform::shell::ShellStatus {
            ++shows_;
            if (show_error_) return tl::unexpected(*show_error_);
            return {};
        };
        s.open.maybe_open_initial_setup = [this]() -> platform::shell::ShellResult<std::string> {
            ++setups_;
            // This text is what the log of a successful Open is expected to carry as its "result".
            return std::string("Onboarding");
        };
        return s;
    }
    // Writes the theme value, or removes it when given nullopt. The assertions inside leave only
    // this helper, so a calling test goes on after a failure here.
    void set_theme(std::optional<platform::RegistryValue> value) {
        auto key = machine_->platform().registry.create_key(platform::RegistryRoot::CurrentUser, kThemeKeyPath,
                                                            platform::RegistryRead | platform::RegistryWrite);
        ASSERT_TRUE(key);
        // The result of a removal is dropped because the value may not be there, as in the
        // "missing" row, which runs first.
        if (value) {
            ASSERT_TRUE((*key)->set_value(kThemeValueName, *value));
        } else {
            (void)(*key)->delete_value(kThemeValueName);
        }
    }
    // Gives the expected picture for comparisons. It dereferences the decoded image unchecked,
    // which relies on the icon tests above having shown that all eight combinations decode.
    platform::shell::RgbaImage picture(TrayIconState state, bool light) {
        return *decode_tray_icon_png(tray_icon_png(state, light));
    }

    base::ManualClock clock_;
    std::unique_ptr<platform::sim::SimMachine> machine_;
    FakeApp app_;
    std::atomic<bool> muted_{false};
    std::atomic<bool> in_use_{false};
    int toggles_ = 0, shows_ = 0, setups_ = 0;
    std::optional<std::string> toggle_error_, show_error_;
};

TEST_F(TrayTest, TheThemeValueChoosesTheSet) {
    auto& registry = machine_->platform().registry;
    struct Case {
        const char* name;
        std::optional<platform::RegistryValue> value;
        bool light;
    };
    // Light needs a DWORD that is not zero, so 7 counts like 1. The string "1" and the eight bytes
    // starting with 1, 0, 0, 0 would also come out as 1 if read loosely, but their type or length
    // sends them to dark.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"zero", platform::RegistryValue::dword(0), false},
        {"one", platform::RegistryValue::dword(1), true},
        {"any non-zero", platform::RegistryValue::dword(7), true},
        {"not a DWORD", platform::RegistryValue::string("1"), false},
        {"too long", platform::RegistryValue::binary({1, 0, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_theme(c.value);
        EXPECT_EQ(taskbar_uses_light_theme(registry), c.light);
        EXPECT_EQ(tray_icon_for_theme(registry, TrayIconState::Muted), picture(TrayIconState::Muted, c.light));
    }
    // The value is set to light first, so that the dark result can only come from the failing
    // read.
    set_theme(platform::RegistryValue::dword(1));
    machine_->faults().fail_always(platform::sim::SimRegistry::kQueryValue, platform::sim::errors::kAccessDenied);
    EXPECT_FALSE(taskbar_uses_light_theme(registry)) << "an unreadable value gives the dark set";
}

TEST_F(TrayTest, CreationShowsTheStateAndRoutesEvents) {
    logging::LogCapture log;
    // Set before creation, because the first tooltip, icon and menu are expected to show this
    // state without any refresh.
    in_use_ = true;
    ASSERT_TRUE(create_status_menu(app_, state()));
    auto tray = app_.fake_tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->config.id, "main-tray");
    // A left click must not open the menu, since the left button's double click is the gesture for
    // Open.
    EXPECT_FALSE(tray->config.menu_on_left_click);
    EXPECT_EQ(tray->tooltip, "Ostrelle (Microphone in use)");
    // This test writes no theme value, so the picture comes from the dark set.
    EXPECT_EQ(tray->icon, picture(TrayIconState::Processing, false));
    EXPECT_EQ(tray->menu, build_status_menu_items(derive_status_menu_view(true, false, true)));
    ASSERT_EQ(log.count(Level::Info, kLogTarget, "Status menu created"), 1u);
    for (const auto& record : log.records()) {
        if (record.message == "Status menu created") {
            EXPECT_EQ(record.find("icon")->value, "Processing");
        }
    }

    // The handlers stored in the tray's configuration are called directly here, which tests the
    // routing without a shell.
    tray->config.on_tray_event({"main-tray", TrayEventKind::Click, MouseButton::Left, true});
    EXPECT_EQ(shows_, 0) << "a single click does nothing";
    tray->config.on_tray_event({"main-tray", TrayEventKind::DoubleClick, MouseButton::Left, true});
    EXPECT_EQ(shows_, 1);
    EXPECT_EQ(setups_, 1) << "the initial-setup check runs with the open";
    tray->config.on_menu_event({"mute_toggle"});
    EXPECT_EQ(toggles_, 1);
    // The foreign id goes in before "quit", so the single exit code below also shows that it did
    // not end the program.
    tray->config.on_menu_event({"widget-lock-position"});
    tray->config.on_menu_event({"quit"});
    EXPECT_EQ(app_.exit_codes, std::vector<std::int32_t>{0});
}

TEST_F(TrayTest, CreationErrorsAreReturned) {
    // The tray's own error text has to come back unchanged, with no prefix added.
    app_.fail_create_tray = "no notification area";
    EXPECT_EQ(create_status_menu(app_, state()).error(), "no notification area");
}

// Mute comes from the argument even when the flag disagrees, because a caller may refresh with a
// value it has just learned. Driver presence is looked up on the machine at each refresh.
TEST_F(TrayTest, RefreshUsesTheGivenMuteAndLiveDriverPresence) {
    ASSERT_TRUE(create_status_menu(app_, state()));
    auto tray = app_.fake_tray();
    set_theme(platform::RegistryValue::dword(1));
    logging::LogCapture log;
    refresh_status_menu(app_, true, state());  // the shared flag still says unmuted
    EXPECT_EQ(tray->tooltip, "Ostrelle (Muted)");
    EXPECT_EQ(tray->icon, picture(TrayIconState::Muted, true)) << "the theme is read afresh";
    EXPECT_EQ(tray->menu.items[1].label, "Unmute");

    // Mute is still passed as true and the microphone is now in use, so "Setup required" shows the
    // precedence holding for a driver that vanished after creation.
    machine_->driver().uninstall();
    in_use_ = true;
    refresh_status_menu(app_, true, state());
    EXPECT_EQ(tray->tooltip, "Ostrelle (Setup required)");
    EXPECT_EQ(tray->menu.items[1], (platform::shell::MenuItem{"mute_toggle", "Mute Unavailable", false, std::nullopt}));
    // The capture began after creation, so the two records belong to the two refreshes.
    EXPECT_EQ(log.count(Level::Info, kLogTarget, "Status menu: state updated"), 2u);
}

TEST_F(TrayTest, EachRefreshStepFailsAlone) {
    ASSERT_TRUE(create_status_menu(app_, state()));
    auto tray = app_.fake_tray();
    // The icon and the menu refuse while the tooltip accepts. One failing step must neither stop
    // the others nor suppress the closing "state updated" record.
    tray->fail_icon = "icon refused";
    tray->fail_menu = "menu refused";
    logging::LogCapture log;
    refresh_status_menu(app_, true, state());
    EXPECT_EQ(tray->tooltip, "Ostrelle (Muted)");
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Status menu: failed to update icon"), 1u);
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Status menu: failed to update tooltip"), 0u);
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Status menu: failed to update menu"), 1u);
    EXPECT_EQ(log.count(Level::Info, kLogTarget, "Status menu: state updated"), 1u);
}

TEST_F(TrayTest, RefreshBeforeTheTrayExistsOnlyLogs) {
    logging::LogCapture log;
    refresh_status_menu(app_, false, state());
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Status menu: could not find tray by id 'main-tray'"), 1u);
    // A refresh must not create the tray it fails to find.
    EXPECT_FALSE(app_.fake_tray());
}

TEST_F(TrayTest, MuteToggleWithoutTheDriverChangesNothingAndRefreshes) {
    ASSERT_TRUE(create_status_menu(app_, state()));  // built while the driver was there
    auto tray = app_.fake_tray();
    // Removing the driver after creation leaves a menu whose mute item is still enabled, so a
    // click on it can still arrive. The handler therefore has to check the driver itself.
    machine_->driver().uninstall();
    muted_ = true;
    logging::LogCapture log;
    handle_status_menu_event(app_, StatusMenuAction::ToggleMute, state());
    EXPECT_EQ(toggles_, 0);
    EXPECT_TRUE(muted_);
    // The refused click also refreshes the menu, which is how the outdated label gets corrected.
    EXPECT_EQ(tray->menu.items[1].label, "Mute Unavailable");
    EXPECT_EQ(log.count(Level::Warn, kLogTarget,
                        "Status menu: mute ignored because the virtual microphone is unavailable"),
              1u);
}

// No tray is created here, so the outcomes are read from the log, the counters and the exit codes.
// Where the last record is examined, the action's outcome has to be the last thing it logs.
TEST_F(TrayTest, ActionOutcomesAreLogged) {
    logging::LogCapture log;
    handle_status_menu_event(app_, StatusMenuAction::ToggleMute, state());
    EXPECT_EQ(log.count(Level::Info, kLogTarget, "Status menu: mute toggled"), 1u);
    toggle_error_ = "Could not unmute the virtual microphone: busy";
    handle_status_menu_event(app_, StatusMenuAction::ToggleMute, state());
    EXPECT_EQ(log.count(Level::Warn, kLogTarget, "Status menu: failed to toggle mute"), 1u);

    handle_status_menu_event(app_, StatusMenuAction::Open, state());
    auto opened = log.records().back();
    EXPECT_EQ(opened.message, "Status menu: opened main window");
    EXPECT_EQ(opened.find("result")->value, "Onboarding");
    show_error_ = "Main window was not created at startup";
    handle_status_menu_event(app_, StatusMenuAction::Open, state());
    // The count of 1 comes from the successful Open before it. The failed one stops after the main
    // window.
    EXPECT_EQ(setups_, 1) << "no initial setup when the main window could not be shown";
    EXPECT_EQ(log.records().back().find("error")->value, "Main window was not created at startup");

    handle_status_menu_event(app_, StatusMenuAction::Quit, state());
    EXPECT_EQ(log.records().back().message, "Status menu: quit requested");
    EXPECT_EQ(app_.exit_codes, std::vector<std::int32_t>{0});
}

// Over the application handle: the menu reads the shared state from the store, and Open runs the
// operations the menu was created with, also after a refresh, which is given none.
TEST_F(TrayTest, OverTheApplicationHandleOpenRunsWhatCreationWasGiven) {
    // Without a registered state the call fails before a tray is made, which is why both objects
    // are registered before the next attempt.
    EXPECT_EQ(create_status_menu(app_, state().open).error(), "application state is not registered");

    auto [engine_tx, engine_rx] = base::unbounded<audio::EngineCommand>();
    state::AppStateInit init;
    init.engine_commands = std::move(engine_tx);
    init.app_data_dir = machine_->root() / "data";
    init.mic_in_use = std::make_shared<std::atomic<bool>>(true);
    app_.manage(std::make_shared<state::AppStateInner>(machine_->platform(), std::move(init)));
    // An aliasing pointer with an empty owner deletes nothing. The machine keeps ownership of its
    // platform and outlives app_, which is declared after it.
    app_.manage(std::shared_ptr<platform::Platform>(std::shared_ptr<void>(), &machine_->platform()));

    ASSERT_TRUE(create_status_menu(app_, state().open));
    auto tray = app_.fake_tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Ostrelle (Microphone in use)");
    // This form takes only the mute value. The tooltip turns to "Muted" even though the registered
    // state says the microphone is in use.
    refresh_status_menu(app_, true);
    EXPECT_EQ(tray->tooltip, "Ostrelle (Muted)");
    tray->config.on_menu_event({"open"});
    EXPECT_EQ(shows_, 1);
    EXPECT_EQ(setups_, 1);
}

}  // namespace
}  // namespace ostrelle::tray

namespace ostrelle::tray {
namespace {

// Over the real shell core: the simulated notification area shows what the menu derives, and a
// person's clicks reach the actions.
TEST_F(TrayTest, OverTheShellTheTrayFollowsAndQuitEndsWithZero) {
    platform::shell::sim::TestShell shell;
    shell.start();
    // Creation runs on the shell's loop, and the result is handed back here for the assertion.
    ASSERT_TRUE(shell.on_loop([&] { return create_status_menu(shell.app(), state()); }));
    shell.settle();  // the native side follows the model asynchronously
    auto shown = shell.desktop->tray("main-tray");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->tooltip, "Ostrelle (Microphone not in use)");
    EXPECT_FALSE(shown->menu_on_left_click);

    refresh_status_menu(shell.app(), true, state());  // from this thread, not the loop's
    shell.settle();
    EXPECT_EQ(shell.desktop->tray("main-tray")->tooltip, "Ostrelle (Muted)");
    EXPECT_EQ(shell.desktop->tray("main-tray")->menu.items[1].label, "Unmute");

    // Clicks are handled asynchronously too, so the counter is read only once the shell has
    // settled.
    shell.desktop->click_tray("main-tray", TrayEventKind::Click, MouseButton::Left);
    shell.settle();
    EXPECT_EQ(shows_, 0);
    shell.desktop->click_tray("main-tray", TrayEventKind::DoubleClick, MouseButton::Left);
    shell.settle();
    EXPECT_EQ(shows_, 1);

    ASSERT_TRUE(shell.desktop->choose_tray_menu_item("main-tray", "quit"));
    // Joining waits for the loop to end and returns its exit code, so no settling is needed after
    // "quit".
    EXPECT_EQ(shell.join(), 0);
}

}  // namespace
}  // namespace ostrelle::tray
