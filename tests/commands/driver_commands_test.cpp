/*
 * Exercises the driver installation, after-setup, legacy-closing, microphone access and privacy
 * settings commands on a simulated machine and desktop. DriverTest scripts the setup tool and
 * builds the installer before the base fixture creates the shared state, so its derived fixtures
 * only set a member in their constructors. Each test calls a command and then reads its effects
 * from the reply, the shared driver flag, the page logs, the shown windows and the engine queue.
 * Counting retries empties that queue.
 */
#include "commands/driver_commands.h"

#include <gtest/gtest.h>

#include <deque>

#include "audio/driver.h"
#include "driver_install/windows/virtual_mic_installer.h"
#include "family_fixture.h"
#include "platform/sim/sim_process_runner.h"

namespace ostrelle::commands {
namespace {

using namespace std::chrono_literals;
using driver_install::VirtualMicPresence;
using testing::FamilyTest;
using virtual_mic::MicrophoneAccess;

constexpr const char* kInstalledReport =
    R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})";
// Differs from the report above only in rebootRequired, so the different outcome in the restart
// test comes from that flag alone.
constexpr const char* kRestartReport =
    R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":true})";

// An installation whose tool prints `report` and whose inspection finds the microphone at once.
class DriverTest : public FamilyTest {
protected:
    // The base member starts as true and is cleared here, so that a later true proves the command
    // stored it. The state receives this same shared atomic, which lets a test watch it from
    // outside.
    DriverTest() { driver_installed->store(false); }

    // Runs in SetUp after the machine exists and before make_state reads the installer member.
    // Built any later, the installer would be missing from the state, which would have received a
    // null pointer.
    void before_state() override {
        // Takes the first candidate path; at() throws on an empty list instead of reading past its
        // end.
        tool = driver_install::resolve_setup_tool_path(machine->root() / "Program Files" / "Ostrelle").at(0);
        std::filesystem::create_directories(tool.parent_path());
        std::ofstream(tool) << "MZ";
        machine->process_runner().script(tool,
                                         platform::sim::ScriptedProgram{std::string(report) + "\n", "", 0, 0ms, {}, {}});
        // The inspection callback gives a fixed answer and never looks at the simulated machine,
        // which is why the installation tests need no call to install_driver_on_machine.
        installer = std::make_shared<const driver_install::VirtualMicInstaller>(
            std::vector<std::filesystem::path>{tool},
            driver_install::InstallerServices{
                platform().files, platform().process_runner, clock, [] {
                    return base::Result<VirtualMicPresence>(VirtualMicPresence{true, "Ostrelle Virtual Microphone"});
                }});
    }

    // The driver as the setup tool leaves it; with a client on its channel the microphone is there.
    void install_driver_on_machine(bool with_endpoint) {
        // A failed ASSERT returns from this helper only; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(machine->driver().install());
        if (with_endpoint) {
            auto connected = audio::open_render_pipe(platform().device_io);
            ASSERT_TRUE(connected);
            // Moved into a member so that the connection outlives this helper. A local would be
            // destroyed at the end of the block, before the command under test looks for the
            // microphone.
            connection.emplace(std::move(*connected));
        }
        machine->audio().flush_notifications();
    }

    // Drains the engine queue through sent(), so each call counts only what arrived since the last
    // one. With one Retry queued the first call gives 1, and a second call straight after it gives
    // 0.
    std::size_t retries() {
        std::size_t n = 0;
        for (const auto& command : sent()) n += is_retry(command) ? 1 : 0;
        return n;
    }

    const char* report = kInstalledReport;
    std::filesystem::path tool;
    std::optional<audio::DriverConnection> connection;
    std::vector<bool> refreshed;
    // Replaces the real menu refresh and records the muted flag of each call, so {false} means
    // exactly one call, made while unmuted.
    RefreshStatusMenu refresh = [this](platform::shell::App&, bool muted) { refreshed.push_back(muted); };
};

TEST_F(DriverTest, ACompletedInstallationStoresTheDriverAndTellsEveryone) {
    auto result = install_driver(app(), *state, refresh);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->restart_required);
    EXPECT_TRUE(driver_installed->load()) << "the forwarder must see the driver without a restart";
    EXPECT_EQ(events("main", "driver-installed"), (std::vector<base::Json>{base::Json(true)}));
    EXPECT_EQ(refreshed, (std::vector<bool>{false}));
    EXPECT_EQ(retries(), 1u);
}

class RestartInstallTest : public DriverTest {
protected:
    // The constructor is early enough because before_state reads the report later, in SetUp.
    // Assigning it in a test body would come after the tool was scripted.
    RestartInstallTest() { report = kRestartReport; }
};

// A needed restart is still a successful reply; restart_required is its only trace here, with no
// stored flag, event, menu refresh or Retry.
TEST_F(RestartInstallTest, ChangesNothing) {
    auto result = install_driver(app(), *state, refresh);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->restart_required);
    EXPECT_FALSE(driver_installed->load());
    EXPECT_TRUE(events("main", "driver-installed").empty());
    EXPECT_TRUE(refreshed.empty());
    EXPECT_EQ(retries(), 0u);
}

class ManagedInstallTest : public DriverTest {
protected:
    // Must be set before SetUp, where make_state hands the policy to the state.
    ManagedInstallTest() { policy.driver_ownership = deployment_policy::DriverOwnership::External; }
};

TEST_F(ManagedInstallTest, TheToolIsNeverStarted) {
    auto result = install_driver(app(), *state, refresh);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kDriverManagedText);
    // The error text alone would not show when the command refused; the empty run list shows it
    // did so before starting a process.
    EXPECT_TRUE(machine->process_runner().runs().empty());
}

TEST_F(DriverTest, ContinuingAfterSetupWithFinishedOnboardingShowsTheMainWindow) {
    auto done = settings();
    done.onboarding.version_seen = 1;
    done.onboarding.result = config::OnboardingResult::Completed;
    // The saved record of finished onboarding is what leads to GuidePresentation::None; the next
    // test saves nothing and gets Onboarding.
    save(done);
    install_driver_on_machine(true);
    ASSERT_TRUE(open_driver_wizard_window(app()));
    ASSERT_TRUE(shown("driver"));

    auto presentation = continue_after_corvane(app(), *state, platform());
    ASSERT_TRUE(presentation) << presentation.error();
    EXPECT_EQ(*presentation, GuidePresentation::None);
    EXPECT_FALSE(shown("driver"));
    EXPECT_TRUE(shown("main"));
    EXPECT_FALSE(shown("guide"));
    // The guide's log receives the event although that window is not shown, because the fixture
    // connects a log for each page whether or not its window is visible.
    EXPECT_EQ(events("guide", "driver-installed"), (std::vector<base::Json>{base::Json(true)}));
    EXPECT_TRUE(driver_installed->load());
    EXPECT_EQ(retries(), 1u);
}

TEST_F(DriverTest, ContinuingAfterSetupWithoutOnboardingOpensTheGuide) {
    install_driver_on_machine(true);
    auto presentation = continue_after_corvane(app(), *state, platform());
    ASSERT_TRUE(presentation) << presentation.error();
    EXPECT_EQ(*presentation, GuidePresentation::Onboarding);
    EXPECT_TRUE(shown("guide"));
    EXPECT_TRUE(state->onboarding_dismissal_pending.load());
}

TEST_F(DriverTest, ContinuingBeforeTheMicrophoneAppearedKeepsTheSetupWindow) {
    // The driver is installed but no client opens its channel, so the microphone is absent and the
    // command must fail without touching the flag, the window or the engine.
    install_driver_on_machine(false);
    ASSERT_TRUE(open_driver_wizard_window(app()));
    auto presentation = continue_after_corvane(app(), *state, platform());
    ASSERT_FALSE(presentation);
    EXPECT_EQ(presentation.error(),
              "The virtual microphone is not ready yet. Restart your computer, then reopen Ostrelle.");
    EXPECT_TRUE(shown("driver"));
    EXPECT_FALSE(driver_installed->load());
    EXPECT_EQ(retries(), 0u);
}

TEST_F(DriverTest, ClosingWithNoOlderProgramRepliesZeroAndStillRetries) {
    auto closed = close_legacy_ostrelle_and_retry(app(), *state, platform());
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, 0u);
    EXPECT_EQ(retries(), 1u);
}

TEST_F(DriverTest, MicrophoneAccessChangesAreAnnouncedOnce) {
    // The access cell starts with Granted as its last value, so this reading is no change and
    // emits nothing.
    EXPECT_EQ(get_microphone_access(app(), *state), MicrophoneAccess::Granted);
    EXPECT_TRUE(microphone_access_error(app(), *state));
    EXPECT_TRUE(events("main", "microphone-access-changed").empty());

    access->current = MicrophoneAccess::Denied;
    EXPECT_EQ(get_microphone_access(app(), *state), MicrophoneAccess::Denied);
    EXPECT_EQ(microphone_access_error(app(), *state).error(),
              "Microphone access is turned off for Ostrelle. Turn it on in your privacy settings, then try again.");
    // Two calls have read Denied by now, yet one event exists: the second call found the value
    // already stored.
    EXPECT_EQ(events("main", "microphone-access-changed"), (std::vector<base::Json>{base::Json("denied")}));

    // From here on only microphone_access_error is called, so the restricted event proves that
    // this command also updates the stored value and announces the change.
    access->current = MicrophoneAccess::Restricted;
    EXPECT_EQ(microphone_access_error(app(), *state).error(),
              "Microphone access is blocked by this computer's administrator.");
    access->current = MicrophoneAccess::Unknown;
    EXPECT_EQ(microphone_access_error(app(), *state).error(),
              "Microphone access is blocked by this computer's administrator.");
    EXPECT_EQ(events("main", "microphone-access-changed"),
              (std::vector<base::Json>{base::Json("denied"), base::Json("restricted")}))
        << "the unknown state is stored, never announced";
}

TEST_F(DriverTest, AccessIsRequestedOnlyWhenNotDetermined) {
    auto granted = request_microphone_access(app(), *state);
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, MicrophoneAccess::Granted);
    EXPECT_EQ(access->requests, 0);

    access->current = MicrophoneAccess::NotDetermined;
    access->answer = MicrophoneAccess::Denied;
    auto asked = request_microphone_access(app(), *state);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, MicrophoneAccess::Denied);
    EXPECT_EQ(access->requests, 1);
    // Only the answer is announced, not the NotDetermined value that led to the request.
    EXPECT_EQ(events("main", "microphone-access-changed"), (std::vector<base::Json>{base::Json("denied")}));
}

TEST_F(DriverTest, PrivacySettingsOpenThroughTheOpener) {
    ASSERT_TRUE(open_microphone_privacy_settings(app(), *state));
    EXPECT_EQ(shell->desktop->opened_urls(), (std::vector<std::string>{"ms-settings:privacy-microphone"}));
    access->uri.reset();
    EXPECT_EQ(open_microphone_privacy_settings(app(), *state).error(),
              "Microphone privacy settings are unavailable on this platform.");
}

}  // namespace
}  // namespace ostrelle::commands
