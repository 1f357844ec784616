/*
 * Covers what pages ask of the windows around them: writing to the log, opening the guide or the
 * driver setup, recording the onboarding outcome, and saving the theme and start settings. The log
 * tests need no app; they capture records and format them to see the line that would be written.
 * The window tests share the fixture's state, where opening the guide as a first run leaves an
 * outcome pending that completing or dismissing it then records. They read results from visible
 * windows, emitted events and the bytes of the config file.
 */
#include "commands/window_commands.h"

#include <gtest/gtest.h>

#include "family_fixture.h"
#include "logging/line_format.h"
#include "logging/log.h"

namespace ostrelle::commands {
namespace {

using logging::Level;
using testing::FamilyTest;

// The written line; page text reaches it unescaped, so the line format must keep it in its line.
std::string written(const logging::Record& record) { return logging::format_line(record, logging::WallTime{}); }

// The size check must come first: the sizes are unsigned, so a shorter text would wrap the
// subtraction to a huge offset and compare would throw.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FrontendLog, PageTextStaysOnOneLineAndTheCallerIsNamed) {
    struct Case {
        const char* window;
        const char* text;
        const char* expected;
    };
    // A line break in page text, whether CR LF or LF, becomes a newline and four spaces, so text
    // shaped like a log record reads as a continuation. The window label is treated the same way.
    // Other control characters are written as escapes, including U+0085, which is two bytes in
    // UTF-8, while é passes unchanged. The bell literal is split in two because a hex escape takes
    // every hex digit that follows, and the d and e of "del" would count.
    const Case cases[] = {
        {"main", "hello", "[main] hello"},
        {"main", "a\r\n2026-01-01T00:00:00.000000Z ERROR forged", "[main] a\n    2026-01-01T00:00:00.000000Z ERROR forged"},
        {"gu\nide", "tab\there", "[gu\n    ide] tab\\there"},
        {"main",
         "bell\x07"
         "del\x7f",
         "[main] bell\\u{7}del\\u{7f}"},
        {"main", "nel\xc2\x85x", "[main] nel\\u{85}x"},
        {"main", "caf\xc3\xa9", "[main] caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the two records belong to the current text.
        logging::LogCapture log;
        log_frontend_log("guide", c.window, c.text);
        log_frontend_warn("guide", c.window, c.text);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u) << c.text;
        EXPECT_EQ(records[0].level, Level::Info);
        EXPECT_EQ(records[1].level, Level::Warn);
        for (const auto& record : records) {
            EXPECT_EQ(record.target, "frontend");
            const std::string line = written(record);
            // Only the end of the line is compared, which leaves out the time and level in front.
            // The final newline is part of the expected text, so nothing may follow the caller.
            EXPECT_TRUE(ends_with(line, std::string(": ") + c.expected + " caller=\"guide\"\n")) << line;
            const auto* caller = record.find("caller");
            ASSERT_NE(caller, nullptr);
            EXPECT_EQ(caller->value, "guide");
        }
    }
}

TEST(FrontendLog, TheStackFollowsOnIndentedLines) {
    logging::LogCapture log;
    log_frontend_error("main", "main", "TypeError: x", std::string("at f (a.js:1)\r\nat g (b.js:2)\nINFO\x1b[0m"));
    log_frontend_error("main", "main", "one line", std::nullopt);
    log_frontend_error("main", "main", "single", std::string("at f"));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Error);
    // The record keeps the page's text as it came, with CR LF and the escape character. Cleaning
    // happens in format_line, so code that writes message by another route has to do it itself.
    EXPECT_EQ(records[0].message, "[main] TypeError: x\nat f (a.js:1)\r\nat g (b.js:2)\nINFO\x1b[0m");
    EXPECT_TRUE(ends_with(written(records[0]),
                          ": [main] TypeError: x\n    at f (a.js:1)\n    at g (b.js:2)\n    INFO\\u{1b}[0m caller=\"main\"\n"))
        << written(records[0]);
    // Without a stack nothing is appended, not even an empty line.
    EXPECT_TRUE(ends_with(written(records[1]), ": [main] one line caller=\"main\"\n"));
    EXPECT_TRUE(ends_with(written(records[2]), ": [main] single\n    at f caller=\"main\"\n"));
}

class WindowCommandsTest : public FamilyTest {};

TEST_F(WindowCommandsTest, FreshInstallOpensTheGuideOnceAndRecordsTheOutcome) {
    // With the driver present and no outcome recorded, the guide opens as a first run. The initial
    // flag reaches the page in two ways, as an event and through get_guide_presentation, so a page
    // that loads after the event can still ask.
    auto presentation = maybe_open_initial_setup(app(), *state, platform(), true);
    ASSERT_TRUE(presentation) << presentation.error();
    EXPECT_EQ(*presentation, GuidePresentation::Onboarding);
    EXPECT_TRUE(shown("guide"));
    EXPECT_EQ(events("guide", "guide-opened"), (std::vector<base::Json>{base::Json{{"initial", true}}}));
    EXPECT_EQ(get_guide_presentation(*state), (base::Json{{"initial", true}}));

    auto completed = complete_onboarding(*state, platform());
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_TRUE(completed->finished());
    const auto json = onboarding_state_json(*completed);
    EXPECT_EQ(json["current_version"], 1);
    EXPECT_EQ(json["version_seen"], 1);
    EXPECT_EQ(json["result"], "completed");
    EXPECT_TRUE(json["exited_at"].is_string());
    EXPECT_EQ(json["seen"], true);

    // The comparison of the two states includes the exit time, so a second completion that stamped
    // a new time would fail here as well as in the byte check.
    const std::string bytes = config_bytes();
    auto again = complete_onboarding(*state, platform());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *completed);
    EXPECT_EQ(config_bytes(), bytes) << "the second completion writes nothing";

    // A recorded outcome stops the guide from opening again, whichever value the last argument
    // has.
    EXPECT_EQ(*maybe_open_initial_setup(app(), *state, platform(), true), GuidePresentation::None);
    EXPECT_EQ(*maybe_open_initial_setup(app(), *state, platform(), false), GuidePresentation::None);
}

TEST_F(WindowCommandsTest, TheGuideOpenedOnRequestRecordsNothing) {
    ASSERT_TRUE(open_guide_window(app(), true));
    // The first call leaves an outcome pending and the second withdraws it, so the dismissal below
    // has nothing to record.
    ASSERT_TRUE(open_guide_window(app(), false));  // the page's request replaces the first-run flag
    EXPECT_EQ(get_guide_presentation(*state), (base::Json{{"initial", false}}));
    (void)settings();  // writes the defaults
    // Taken after the defaults are on disk; otherwise the first read of the settings could change
    // the file and spoil the comparison.
    const std::string bytes = config_bytes();
    auto dismissed = dismiss_onboarding(*state, platform());
    ASSERT_TRUE(dismissed);
    EXPECT_FALSE(dismissed->result.has_value());
    EXPECT_EQ(config_bytes(), bytes);
}

TEST_F(WindowCommandsTest, AFailedRecordingKeepsTheOutcomePending) {
    ASSERT_TRUE(open_guide_window(app(), true));
    // Makes the save inside the dismissal fail at the file replacement.
    machine->faults().fail_next(platform::sim::SimFiles::kReplace, 5);
    auto failed = dismiss_onboarding(*state, platform());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to save onboarding result: ")) << failed.error();
    // The pending flag may be cleared only after a successful save. If it were cleared earlier,
    // the retry below would succeed but record nothing, as happens for a guide opened on request.
    EXPECT_TRUE(state->onboarding_dismissal_pending.load());
    auto dismissed = dismiss_onboarding(*state, platform());
    ASSERT_TRUE(dismissed) << dismissed.error();
    EXPECT_EQ(dismissed->result, config::OnboardingResult::Dismissed);
}

TEST_F(WindowCommandsTest, AMissingDriverOpensTheSetupWindowUnlessItIsManaged) {
    driver_installed->store(false);
    // The arguments match those of the fresh install, which gives Onboarding; a missing driver
    // takes precedence over it.
    EXPECT_EQ(*maybe_open_initial_setup(app(), *state, platform(), true), GuidePresentation::DriverRecovery);
    EXPECT_TRUE(shown("driver"));
    EXPECT_EQ(events("driver", "driver-wizard-opened").size(), 1u);
}

class ManagedDriverTest : public FamilyTest {
protected:
    // Both values are set in the constructor, which runs before SetUp, so the app starts with an
    // externally owned driver that is not installed.
    ManagedDriverTest() {
        policy.driver_ownership = deployment_policy::DriverOwnership::External;
        driver_installed->store(false);
    }
};

TEST_F(ManagedDriverTest, NothingOpensAndTheSetupWindowIsRefused) {
    // The driver is missing here too, but someone else has to install it, so neither the setup
    // window nor the guide opens. A direct request for the setup window gets an error instead of
    // being ignored.
    EXPECT_EQ(*maybe_open_initial_setup(app(), *state, platform(), true), GuidePresentation::None);
    EXPECT_EQ(open_driver_wizard_window(app()).error(), kDriverManagedText);
    EXPECT_FALSE(shown("driver"));
}

TEST_F(WindowCommandsTest, MainWindowIsShownAndTold) {
    ASSERT_TRUE(show_main_window(app()));
    EXPECT_TRUE(shown("main"));
    // The event carries a null payload and is sent once.
    EXPECT_EQ(events("main", "main-window-shown"), (std::vector<base::Json>{base::Json(nullptr)}));
}

TEST_F(WindowCommandsTest, OpenerFailuresAreNamed) {
    // The desktop's own text is kept and follows a prefix that names the failed action.
    shell->desktop->fail_open_url("no handler");
    auto opened = open_external_url(app(), "https://example.com/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "failed to open external browser: no handler");
}

TEST_F(WindowCommandsTest, ThemeIsSavedThenAnnouncedToEveryWindow) {
    ASSERT_TRUE(set_theme_preference(app(), *state, platform(), config::ThemePreference::Dark));
    EXPECT_EQ(*get_theme_preference(*state, platform()), config::ThemePreference::Dark);
    // The event carries the theme as the string "dark" and reaches every one of these windows, so
    // they change together whichever page made the request.
    for (const char* label : {"main", "guide", "driver"}) {
        EXPECT_EQ(events(label, "theme-preference-changed"), (std::vector<base::Json>{base::Json("dark")})) << label;
    }
    machine->faults().fail_next(platform::sim::SimFiles::kReplace, 5);
    auto failed = set_theme_preference(app(), *state, platform(), config::ThemePreference::Light);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to save config: ")) << failed.error();
    // The count of 1 comes from the first, saved change. Announcing before saving would make the
    // windows show a theme that is gone after a restart.
    EXPECT_EQ(events("main", "theme-preference-changed").size(), 1u) << "no event without a save";
}

TEST_F(WindowCommandsTest, StartMinimizedIsStoredAsAsked) {
    ASSERT_TRUE(set_start_minimized(*state, platform(), true));
    EXPECT_TRUE(*get_start_minimized(*state, platform()));
    // The two start settings are separate keys: asking for one must not switch on the other.
    EXPECT_FALSE(settings().start_on_boot);
}

}  // namespace
}  // namespace ostrelle::commands
