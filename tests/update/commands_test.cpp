// The update commands over a scripted updater: the gate, every status transition and failure row
// of check, skip, install and download, the offer, and the offer's action.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/temp_dir.h"
#include "fakes.h"
#include "logging/log.h"
#include "minisign_signer.h"
#include "platform/native_platform.h"
#include "update/action.h"
#include "update/state.h"
#include "update/update_config.h"

namespace ostrelle::update {
namespace {

using logging::Level;
using testing::FakeHost;
using testing::FakePlugin;
using testing::MinisignSigner;

// Check, skip, install and download log under the first target, while the offer and its action log
// under the second. The counts below match on the target as well, so a record under the wrong one
// is not found.
constexpr std::string_view kChecker = "ostrelle::update::checker";
constexpr std::string_view kOffer = "ostrelle::update::offer";
// The plain commands return this text as their error, and the offer's action carries the same text
// inside a structured issue.
constexpr const char* kManaged = "Updates are managed by your organization. Contact your IT administrator for assistance.";

// The default text serves the places where the kind alone should decide the outcome.
UpdaterError error(UpdaterErrorKind kind, std::string text = "boom") {
    return UpdaterError{kind, std::move(text)};
}

// Runs the commands on a real temporary folder with a fake host and a scripted plugin. Members are
// initialised in the order they are declared, so the folder precedes the host that is given its
// path, and everything in services_ precedes services_.
class UpdateCommands : public ::testing::Test {
protected:
    // The updater trusts the key that signs the test packages, so verification succeeds unless a
    // test swaps the key or the signature.
    UpdateCommands() { plugin_.script.public_key = signer_.public_key(); }

    // The service offers `version`, whose package is `body` in `pieces` (announcing its length).
    Release offer(std::string version, std::vector<std::size_t> pieces = {400, 400, 200}) {
        body_.clear();
        plugin_.script.chunks.clear();
        // The counter runs on across the pieces and wraps after 255, so with the default sizes
        // they begin with 1, 145 and 33. Two pieces of equal length still differ, and swapping or
        // losing one changes the body.
        std::uint8_t next = 1;
        for (std::size_t size : pieces) {
            std::vector<std::uint8_t> chunk(size);
            for (auto& b : chunk) b = next++;
            body_.insert(body_.end(), chunk.begin(), chunk.end());
            plugin_.script.chunks.push_back(std::move(chunk));
        }
        // The default pieces add up to 1000 bytes, which makes the running progress 40, 80 and 100
        // percent.
        plugin_.script.total = body_.size();
        // Signing has to wait until the body is complete, because the signature covers body_ as it
        // stands at this moment.
        Release release = signed_release(std::move(version));
        // One answer is scripted even though an action checks twice, so the tests that use it
        // count on it being given again.
        plugin_.script.checks = {std::optional<Release>(release)};
        return release;
    }
    // A fresh script and log, the service offering `version`, then `arrange` changes the script.
    void fresh_offer(std::string version, const std::function<void(testing::UpdaterScript&)>& arrange) {
        log_.sink().clear();
        // Replacing the whole script also drops the trusted key, so it is set again. The arrange
        // step comes last because it may override what offer() put in, such as the checks.
        plugin_.script = {};
        plugin_.script.public_key = signer_.public_key();
        offer(std::move(version));
        arrange(plugin_.script);
    }
    Release signed_release(std::string version) const {
        // The trusted comment names the version and the platform, and the signature covers it.
        // That is how a genuine package offered under another name can be told apart.
        const std::string comment = release_trusted_comment(version, testing::kPlatform);
        return Release{std::move(version), std::nullopt, std::nullopt, "https://updates.test/p.exe",
                       signer_.sign(body_, true, comment)};
    }
    // The offered 3.4.0, its package signed with `trusted_comment`.
    UpdaterResult<std::optional<Release>> relabelled(std::string_view trusted_comment) const {
        // Only the signed comment differs from an ordinary release. The package and its signature
        // are genuine, so a rejection must come from comparing the comment with the offer.
        Release release = signed_release("3.4.0");
        release.signature = signer_.sign(body_, true, trusted_comment);
        return std::optional<Release>(release);
    }
    void answer_checks(std::deque<UpdaterResult<std::optional<Release>>> checks) {
        plugin_.script.checks = std::move(checks);
    }
    void manage() { state_.deployment_policy.update_policy = deployment_policy::UpdatePolicy::Managed; }
    UpdateStatus status() const { return get_update_state(state_); }
    // Writes the status directly, past the transitions the commands would make, so a test can
    // start from any state.
    void set_status(UpdateStatus status) { state_.update_state->set(std::move(status)); }
    // The host's events add up over a test and fresh_offer() does not clear them, so a second
    // download would append to the list.
    std::vector<float> progress() const {
        std::vector<float> out;
        for (const auto& event : host_.progress_events()) out.push_back(event.get<float>());
        return out;
    }

    config::testing::TempDir dir_;
    FakeHost host_{dir_.path()};
    FakePlugin plugin_{host_};
    UpdateAppState state_;
    UpdateServices services_{state_, host_, plugin_, ostrelle::testing::native_platform().files};
    MinisignSigner signer_;
    std::vector<std::uint8_t> body_;
    logging::LogCapture log_;
};

// ---- the gate ----

TEST_F(UpdateCommands, ManagedPolicyRefusesEveryGatedCommandAndTouchesNothing) {
    manage();
    offer("3.4.0");
    const UpdateStatus before = StatusAvailable{"3.4.0", std::nullopt, "https://updates.test/p.exe"};
    // With an update available a download could otherwise start, so the refusal below cannot be
    // put down to the status.
    set_status(before);

    EXPECT_EQ(check_for_updates(services_).error(), kManaged);
    EXPECT_EQ(download_update(services_).error(), kManaged);
    EXPECT_EQ(install_update(services_).error(), kManaged);
    EXPECT_EQ(get_update_offer(services_).error(), kManaged);
    // The action reports an issue with a code instead of a bare string, and this one is not
    // retryable because trying again cannot change the policy.
    const auto action = install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0");
    EXPECT_EQ(base::dump_json(update_issue_json(action.error())),
              std::string(R"({"code":"updates_unavailable","message":")") + kManaged + R"(","retryable":false})");
    EXPECT_EQ(status(), before);
    // The refusals leave no log record. This has to be checked before the skip below, which writes
    // one.
    EXPECT_TRUE(log_.records().empty());
    EXPECT_TRUE(plugin_.script.installed.empty());

    // Skipping is not gated: under the managed policy it still saves the version and resets the
    // status to idle.
    ASSERT_TRUE(skip_update_version(services_, "3.4.0"));
    EXPECT_EQ(load_update_config(services_.files, dir_.path()).skipped_version, "3.4.0");
    EXPECT_EQ(status(), UpdateStatus(StatusIdle{}));
}

TEST_F(UpdateCommands, SelfServiceGatePassesSilently) {
    // These return the refusal if there is one, so a false result means that the gate lets the
    // caller through.
    EXPECT_FALSE(check_update_policy(state_));
    EXPECT_FALSE(update_policy_issue(deployment_policy::UpdatePolicy::SelfService));
    EXPECT_EQ(update_policy_issue(deployment_policy::UpdatePolicy::Managed), policy_managed_issue());
    EXPECT_TRUE(log_.records().empty());
}

// ---- check, skip, install ----

TEST_F(UpdateCommands, FreshStateIsIdle) {
    EXPECT_EQ(base::dump_json(update_status_json(status())), R"({"status":"idle"})");
}

TEST_F(UpdateCommands, CheckOutcomes) {
    // An empty build means that the updater can be built. An error there ends the command before
    // the scripted check matters.
    struct Case {
        const char* name;
        std::optional<UpdaterError> build;
        UpdaterResult<std::optional<Release>> check;
        UpdateStatus expected;
        Level level;
        std::string log;
    };
    // The placeholder signature is enough because a check only reports the release. Verification
    // belongs to the download.
    Release found{"3.4.0", "Fixes", std::nullopt, "https://updates.test/p.exe", "sig"};
    const std::vector<Case> cases = {
        {"updater not built", error(UpdaterErrorKind::EmptyEndpoints, "no endpoints"), std::optional<Release>(),
         StatusError{"Updater not configured: no endpoints"}, Level::Error, "Failed to get updater: no endpoints"},
        // A failed check is told from "nothing new": the issue's message, not idle.
        {"check failed", std::nullopt, tl::unexpected(error(UpdaterErrorKind::HttpConnect, "refused")),
         StatusError{"We couldn't reach the update service. Check your internet connection and try again."},
         Level::Warn, "Update check failed: refused"},
        {"check failed otherwise", std::nullopt, tl::unexpected(error(UpdaterErrorKind::HttpOther, "reset")),
         StatusError{"Something went wrong while checking for updates. Please try again."}, Level::Warn,
         "Update check failed: reset"},
        {"nothing newer", std::nullopt, std::optional<Release>(), StatusIdle{}, Level::Info,
         "No update available, app is up to date"},
        {"found", std::nullopt, std::optional<Release>(found),
         StatusAvailable{"3.4.0", "Fixes", "https://updates.test/p.exe"}, Level::Info, "Update available: v3.4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.sink().clear();
        // Each row starts from a status that none of them expects, so even the row ending in idle
        // proves that the check wrote its result.
        set_status(StatusDownloading{50});
        plugin_.script.builds = {c.build};
        answer_checks({c.check});
        auto reply = check_for_updates(services_);
        // A failed check is still a successful reply: the failure travels inside the returned
        // status, which equals the stored one.
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, c.expected);
        EXPECT_EQ(status(), c.expected);
        EXPECT_EQ(log_.count(Level::Info, kChecker, "Checking for updates..."), 1u);
        EXPECT_EQ(log_.count(c.level, kChecker, c.log), 1u);
    }
}

TEST_F(UpdateCommands, SkippedVersionIsNotOfferedAgainButAnotherIs) {
    answer_checks({std::optional<Release>(Release{"3.4.0", std::nullopt, std::nullopt, "https://u/p", "s"})});
    // The skipped version goes to the configuration file, and the check that follows has to honour
    // it.
    ASSERT_TRUE(skip_update_version(services_, "3.4.0"));
    EXPECT_EQ(*check_for_updates(services_), UpdateStatus(StatusIdle{}));
    EXPECT_EQ(log_.count(Level::Info, kChecker, "Version 3.4.0 is skipped by user preference"), 1u);

    // The comparison is exact: a leading v does not skip it.
    answer_checks({std::optional<Release>(Release{"v3.4.0", std::nullopt, std::nullopt, "https://u/p", "s"})});
    EXPECT_TRUE(std::holds_alternative<StatusAvailable>(*check_for_updates(services_)));

    // The skip covers one version only, so the next release is offered without the user undoing
    // anything.
    answer_checks({std::optional<Release>(Release{"3.4.1", std::nullopt, std::nullopt, "https://u/p", "s"})});
    EXPECT_EQ(*check_for_updates(services_), UpdateStatus(StatusAvailable{"3.4.1", std::nullopt, "https://u/p"}));
}

TEST_F(UpdateCommands, SkipResetsTheStatusUnlessSavingFails) {
    set_status(StatusReady{"3.4.0"});
    ASSERT_TRUE(skip_update_version(services_, "3.4.0"));
    EXPECT_EQ(status(), UpdateStatus(StatusIdle{}));
    EXPECT_EQ(log_.count(Level::Info, kChecker, "Skipping version 3.4.0"), 1u);
    // The skip gave up the ready update, so there is nothing left to install.
    EXPECT_EQ(install_update(services_).error(), "No update ready to install");

    set_status(StatusReady{"3.4.0"});
    // The folder's parent does not exist either, so the configuration cannot be written.
    host_.set_app_data_dir(dir_ / "missing" / "folder");
    auto skipped = skip_update_version(services_, "3.5.0");
    ASSERT_FALSE(skipped);
    EXPECT_TRUE(skipped.error().starts_with("Failed to write update config: ")) << skipped.error();
    // The status is reset only after a successful save. Otherwise a failed skip would lose the
    // ready update and still not remember the choice.
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"3.4.0"}));
}

TEST_F(UpdateCommands, InstallRestartsOnlyWhenReady) {
    for (UpdateStatus other : {UpdateStatus(StatusIdle{}), UpdateStatus(StatusAvailable{"3.4.0", std::nullopt, "u"}),
                               UpdateStatus(StatusDownloading{10}), UpdateStatus(StatusError{"x"})}) {
        // A refused install must leave the status exactly as it found it, including an error the
        // page may be showing.
        set_status(other);
        EXPECT_EQ(install_update(services_).error(), "No update ready to install");
        EXPECT_EQ(status(), other);
    }
    EXPECT_EQ(host_.restarts(), 0);
    set_status(StatusReady{"3.4.0"});
    // The package was already handed to the installer by the download, so this command only
    // restarts the program. The status stays ready.
    EXPECT_TRUE(install_update(services_));
    EXPECT_EQ(host_.restarts(), 1);
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"3.4.0"}));
    EXPECT_EQ(log_.count(Level::Info, kChecker, "Installing update v3.4.0 (restart required)..."), 1u);
}

// ---- download ----

TEST_F(UpdateCommands, DownloadNeedsAnAvailableUpdate) {
    // A valid release is on offer, so the refusals below come from the status alone.
    offer("3.4.0");
    // Checking and Downloading are in the list so that a second call cannot start beside a running
    // one, and Ready so that a finished download is not repeated.
    for (UpdateStatus other : {UpdateStatus(StatusIdle{}), UpdateStatus(StatusChecking{}),
                               UpdateStatus(StatusDownloading{10}), UpdateStatus(StatusReady{"3.4.0"}),
                               UpdateStatus(StatusError{"x"})}) {
        set_status(other);
        EXPECT_EQ(download_update(services_).error(), "No update available to download");
        EXPECT_EQ(status(), other);
    }
    EXPECT_TRUE(plugin_.script.installed.empty());
}

TEST_F(UpdateCommands, DownloadInstallsTheVerifiedPackageWithRunningProgress) {
    offer("3.4.1");
    // The stored status names 3.4.0 while the service now offers 3.4.1, which tells the re-check's
    // version apart from the stored one.
    set_status(StatusAvailable{"3.4.0", std::nullopt, "https://updates.test/p.exe"});
    ASSERT_TRUE(download_update(services_));
    // The re-check's version is the one installed.
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"3.4.1"}));
    // The pieces bring the total to 400, 800 and 1000 of 1000 bytes, with one event for each
    // piece.
    EXPECT_EQ(progress(), (std::vector<float>{40, 80, 100}));
    ASSERT_EQ(plugin_.script.installed.size(), 1u);
    EXPECT_EQ(plugin_.script.installed[0], body_);
    // The installer step asks the program to exit with code 0, so that the installer can replace
    // it.
    EXPECT_EQ(host_.exits(), std::vector<int>{0});
    EXPECT_EQ(log_.count(Level::Info, kChecker, "Starting update download..."), 1u);
    EXPECT_EQ(log_.count(Level::Info, kChecker, "Update download complete, ready to install"), 1u);
}

TEST_F(UpdateCommands, DownloadWithoutAnnouncedLengthReportsZero) {
    offer("3.4.0");
    plugin_.script.total.reset();
    set_status(StatusAvailable{"3.4.0", std::nullopt, "u"});
    ASSERT_TRUE(download_update(services_));
    // A percentage cannot be worked out without a total, but each of the three pieces still sends
    // an event, with zero as its value.
    EXPECT_EQ(progress(), (std::vector<float>{0, 0, 0}));
}

TEST_F(UpdateCommands, DownloadFailures) {
    // The last field says whether an error record is expected. Failures before the download starts
    // are returned and stored without one, while those from the download step on are logged.
    struct Case {
        const char* name;
        std::function<void(testing::UpdaterScript&)> arrange;
        std::string text;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"updater not built", [](auto& s) { s.builds = {error(UpdaterErrorKind::EmptyEndpoints, "none")}; },
         "Failed to get updater: none", false},
        {"re-check failed", [](auto& s) { s.checks = {tl::unexpected(error(UpdaterErrorKind::HttpTimeout, "slow"))}; },
         "Failed to check for update: slow", false},
        {"no longer offered", [](auto& s) { s.checks = {std::optional<Release>()}; }, "Update no longer available",
         false},
        {"refused download",
         [](auto& s) {
             s.download_error = error(UpdaterErrorKind::Network, "Download request failed with status: 404 Not Found");
         },
         "Download failed: Download request failed with status: 404 Not Found", true},
        {"bad signature", [](auto& s) { s.public_key = MinisignSigner().public_key(); },
         "Download failed: signature was made with another key", true},
        {"installer failed", [](auto& s) { s.install_error = error(UpdaterErrorKind::Other, "disk full"); },
         "Download failed: disk full", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows change the script in ways that would leak into the next one, so each starts from a
        // new offer and an empty log.
        fresh_offer("3.4.0", c.arrange);
        set_status(StatusAvailable{"3.4.0", std::nullopt, "u"});
        auto result = download_update(services_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        // The status never stays at a download that is not running.
        EXPECT_EQ(status(), UpdateStatus(StatusError{c.text}));
        // This holds for the installer row as well, so the fake records a package only when its
        // installation succeeds.
        EXPECT_TRUE(plugin_.script.installed.empty());
        // The log carries the updater's own text without the "Download failed: " in front. Cutting
        // at the first colon matters, because the 404 text contains a second one.
        const std::string logged = "Update download failed: " + c.text.substr(c.text.find(": ") + 2);
        EXPECT_EQ(log_.count(Level::Error, kChecker, logged), c.logged ? 1u : 0u);
    }
}

TEST_F(UpdateCommands, RacingDownloadsStartOnce) {
    offer("3.4.0");
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // A round ends in Ready, so the status is put back before the next one can start a
        // download.
        set_status(StatusAvailable{"3.4.0", std::nullopt, "u"});
        // The latch releases the threads together, which makes them likely to meet at the step
        // from Available to Downloading. That test and change must be one indivisible step.
        testing::Latch start(kThreads);
        std::atomic<int> started{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                auto result = download_update(services_);
                // Any other error lands in neither counter, so the two sums below also catch an
                // unexpected failure. A thread that arrives after the winner has finished meets
                // Ready and gets the same refusal.
                if (result) {
                    ++started;
                } else if (result.error() == "No update available to download") {
                    ++refused;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), kThreads - 1);
    }
}

// ---- the offer ----

TEST_F(UpdateCommands, OfferDescribesTheCheck) {
    // An empty answer means nothing newer, which is not a problem to report, so there is neither
    // an issue nor an action.
    answer_checks({std::optional<Release>()});
    auto none = get_update_offer(services_);
    EXPECT_EQ(none->message, "You are up to date.");
    EXPECT_FALSE(none->latest_public);
    EXPECT_FALSE(none->issue);
    EXPECT_TRUE(none->actions.empty());

    offer("3.4.0-rc.1");
    auto found = get_update_offer(services_);
    EXPECT_EQ(found->latest_public, (UpdateOption{"3.4.0-rc.1", std::nullopt}));
    EXPECT_EQ(found->message, "Version 3.4.0-rc.1 is available.");
    ASSERT_EQ(found->actions.size(), 1u);
    // The action repeats the version exactly as offered, pre-release part included, because the
    // page sends it back and it is compared byte for byte.
    EXPECT_EQ(found->actions[0], (UpdateAction{UpdateActionKind::UpdatePublic, "3.4.0-rc.1", "Update to 3.4.0-rc.1",
                                               true, true, false, std::nullopt, std::nullopt}));

    answer_checks({tl::unexpected(error(UpdaterErrorKind::HttpConnect, "refused"))});
    // A failed check still yields an offer. The problem is carried in its issue, and the updater's
    // raw text goes only to the log.
    auto failed = get_update_offer(services_);
    EXPECT_EQ(failed->message, "Check for updates to see available versions.");
    EXPECT_EQ(failed->issue->code, UpdateIssueCode::ConnectionFailed);
    EXPECT_TRUE(failed->issue->retryable);
    EXPECT_TRUE(failed->actions.empty());
    ASSERT_EQ(log_.count(Level::Warn, kOffer, "Public update check failed"), 1u);
    EXPECT_EQ(log_.records().back().find("error")->value, "refused");

    // A configuration the updater refuses counts as updates being unavailable, not as a connection
    // problem.
    plugin_.script.builds = {error(UpdaterErrorKind::InsecureTransport, "http")};
    EXPECT_EQ(get_update_offer(services_)->issue->code, UpdateIssueCode::UpdatesUnavailable);
    // After four requests the status is still idle: asking for the offer does not touch the state
    // that check and download share.
    EXPECT_EQ(status(), UpdateStatus(StatusIdle{}));
}

// ---- the offer's action ----

// The installer step asks the program to exit; starting the program again beside the installer
// is only for an installer step that returns.
TEST_F(UpdateCommands, ActionInstallsAndExitsOrRestarts) {
    offer("3.4.0");
    // An earlier error does not block the action. Only a check or a download under way does.
    set_status(StatusError{"earlier"});
    ASSERT_TRUE(install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0"));
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"3.4.0"}));
    EXPECT_EQ(host_.exits(), std::vector<int>{0});
    EXPECT_EQ(host_.restarts(), 0) << "the program exits for the installer";
    EXPECT_EQ(progress(), (std::vector<float>{40, 80, 100}));
    ASSERT_EQ(plugin_.script.installed.size(), 1u);
    EXPECT_EQ(plugin_.script.installed[0], body_);
    EXPECT_EQ(log_.count(Level::Info, kOffer, "Installing update action"), 1u);
    EXPECT_EQ(log_.count(Level::Info, kOffer, "Update download complete, ready to restart"), 1u);
    EXPECT_EQ(log_.count(Level::Info, kOffer, "Exiting to apply update"), 1u);
    EXPECT_EQ(log_.count(Level::Info, kOffer, "Restarting to apply update"), 0u);

    // From here on the fake installer step returns without asking for an exit, so the program has
    // to restart itself.
    plugin_.script.installer_returns = true;
    set_status(StatusIdle{});
    ASSERT_TRUE(install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0"));
    // The host's lists and counts are cumulative, so one exit here is still the one from the first
    // half.
    EXPECT_EQ(host_.exits(), std::vector<int>{0}) << "no second exit";
    EXPECT_EQ(host_.restarts(), 1);
    EXPECT_EQ(plugin_.script.installed.size(), 2u);
    EXPECT_EQ(log_.count(Level::Info, kOffer, "Restarting to apply update"), 1u);
}

TEST_F(UpdateCommands, ActionProceedsWhenTheRecheckWritesAV) {
    const Release plain = offer("3.4.0");
    Release prefixed = plain;
    prefixed.version = "v3.4.0";
    // The first answer feeds the fresh offer and the second the re-check before the download. A
    // leading v is tolerated between those two, and also against the signed comment, which names
    // 3.4.0.
    answer_checks({std::optional<Release>(plain), std::optional<Release>(prefixed)});
    ASSERT_TRUE(install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0"));
    // The stored version is the re-check's own spelling, not the one the page asked for.
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"v3.4.0"}));
}

TEST_F(UpdateCommands, StaleOrBusyActionsAreRefusedWithoutTouchingTheStatus) {
    offer("3.5.0");
    struct Case {
        const char* name;
        UpdateStatus before;
        const char* version;
        UpdateIssue issue;
    };
    // The requested version is matched byte for byte against a fresh offer of 3.5.0, so the older
    // 3.4.0 and the prefixed "v3.5.0" are both refused. The last two rows ask for the right
    // version and fail on the status alone.
    const Case cases[] = {
        {"a newer release since the page's offer", StatusAvailable{"3.4.0", std::nullopt, "u"}, "3.4.0",
         update_changed_issue()},
        {"a different byte", StatusIdle{}, "v3.5.0", update_changed_issue()},
        {"checking", StatusChecking{}, "3.5.0", update_in_progress_issue()},
        {"downloading", StatusDownloading{30}, "3.5.0", update_in_progress_issue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_status(c.before);
        auto result = install_update_action(services_, UpdateActionKind::UpdatePublic, c.version);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.issue);
        // A refusal must restore or keep the earlier status: a page still showing 3.4.0 as
        // available keeps doing so, and a running download keeps its progress.
        EXPECT_EQ(status(), c.before);
    }
    EXPECT_TRUE(plugin_.script.installed.empty());
}

TEST_F(UpdateCommands, DisabledActionIsRefused) {
    // The second of the three flags is what disables the action. Kind and version match, yet the
    // caller gets the same issue as for an offer that has changed.
    UpdateAction action{UpdateActionKind::UpdatePublic, "3.4.0", "Update to 3.4.0", true, false, false, {}, {}};
    EXPECT_EQ(find_offer_action({action}, UpdateActionKind::UpdatePublic, "3.4.0").error(), update_changed_issue());
}

TEST_F(UpdateCommands, RecheckOutcomesBeforeTheDownload) {
    const Release offered = offer("3.4.0");
    struct Case {
        const char* name;
        UpdaterResult<std::optional<Release>> recheck;
        UpdateIssue issue;
    };
    // The failed row compares an error reading "503" with one that has the default text, so the
    // issue may depend on the kind but not on the updater's words.
    const Case cases[] = {
        {"a newer release since the fresh offer", std::optional<Release>(signed_release("3.5.0")),
         update_changed_issue()},
        {"nothing any more", std::optional<Release>(), update_changed_issue()},
        {"re-check failed", tl::unexpected(error(UpdaterErrorKind::NoUsableRelease, "503")),
         update_issue_from_error(error(UpdaterErrorKind::NoUsableRelease), false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.sink().clear();
        set_status(StatusIdle{});
        // The action takes the first answer for its fresh offer, which matches the request, and
        // meets the row's answer only at the re-check.
        answer_checks({std::optional<Release>(offered), c.recheck});
        auto result = install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.issue);
        // The action has to give the status back on each of these ways out. If it stayed at
        // Checking, later actions would be refused as already in progress.
        EXPECT_EQ(status(), UpdateStatus(StatusIdle{}));
    }
    EXPECT_TRUE(plugin_.script.installed.empty());

    // Runs the newer-release row once more with a clean log, this time to look at the warning's
    // fields.
    set_status(StatusIdle{});
    answer_checks({std::optional<Release>(offered), std::optional<Release>(signed_release("3.5.0"))});
    log_.sink().clear();
    ASSERT_FALSE(install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0"));
    const auto records = log_.records();
    // The warning is searched for by its message, so the test does not depend on what else is
    // logged around it.
    const auto warning = std::find_if(records.begin(), records.end(), [](const logging::Record& r) {
        return r.message == "Update version changed before installation";
    });
    ASSERT_NE(warning, records.end());
    EXPECT_EQ(warning->level, Level::Warn);
    EXPECT_EQ(warning->find("returned_version")->value, "3.5.0");
    EXPECT_EQ(warning->find("expected_version")->value, "3.4.0");
}

TEST_F(UpdateCommands, ActionFailuresEndInTheIssuesMessage) {
    struct Case {
        const char* name;
        std::function<void(testing::UpdaterScript&)> arrange;
        UpdateIssueCode code;
        const char* log;
    };
    // Builds are used in order: in the first row the empty entry lets the offer's updater be built
    // and the error hits the one for the installation. The relabelled rows replace the check
    // answers, so the offer itself still looks like 3.4.0.
    const std::vector<Case> cases = {
        {"updater not built for installing",
         [](auto& s) { s.builds = {std::nullopt, error(UpdaterErrorKind::HttpOther, "no client")}; },
         UpdateIssueCode::InstallationFailed, "Failed to configure public updater for installation"},
        {"download refused",
         [](auto& s) { s.download_error = error(UpdaterErrorKind::Network, "Download request failed with status: 503"); },
         UpdateIssueCode::ConnectionFailed, "Update install failed"},
        {"signature rejected", [](auto& s) { s.public_key = MinisignSigner().public_key(); },
         UpdateIssueCode::VerificationFailed, "Update install failed"},
        // Genuinely signed packages, offered as something they were not signed as.
        {"an older release relabelled", [this](auto& s) { s.checks = {relabelled("ostrelle 3.3.0 windows-x86_64")}; },
         UpdateIssueCode::VerificationFailed, "Update install failed"},
        {"another platform's package", [this](auto& s) { s.checks = {relabelled("ostrelle 3.4.0 windows-arm64")}; },
         UpdateIssueCode::VerificationFailed, "Update install failed"},
        {"no release named",
         [this](auto& s) { s.checks = {relabelled("timestamp:1700000000\tfile:ostrelle-setup.exe")}; },
         UpdateIssueCode::VerificationFailed, "Update install failed"},
        {"installer failed", [](auto& s) { s.install_error = error(UpdaterErrorKind::Other, "disk full"); },
         UpdateIssueCode::InstallationFailed, "Update install failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_offer("3.4.0", c.arrange);
        set_status(StatusIdle{});
        auto result = install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        // Unlike a refusal before the download, a failure from here on stays visible as an error
        // status, with the same message the caller receives.
        EXPECT_EQ(status(), UpdateStatus(StatusError{result.error().message}));
        EXPECT_TRUE(plugin_.script.installed.empty());
        EXPECT_EQ(host_.restarts(), 0);
        // The failure has to be the last record, so nothing may be logged after it, least of all
        // an exit or a restart.
        EXPECT_EQ(log_.records().back().message, c.log);
    }
    // The status left by the last row shows the full text a user sees, without the installer's
    // "disk full".
    EXPECT_EQ(status(), UpdateStatus(StatusError{"Ostrelle couldn't install the update. Please try again."}));

    // A failed update does not block the next one.
    plugin_.script.install_error.reset();
    // Only the installer's error was removed, so this run uses the last row's offer and starts
    // from its error status.
    ASSERT_TRUE(install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0"));
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"3.4.0"}));
}

TEST_F(UpdateCommands, ActionWithoutAnnouncedLengthReportsZero) {
    offer("3.4.0", {100, 300});
    plugin_.script.total.reset();
    ASSERT_TRUE(install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0"));
    // There is one event for each of the two pieces, even though 400 bytes did arrive.
    EXPECT_EQ(progress(), (std::vector<float>{0, 0}));
}

TEST_F(UpdateCommands, RacingGuardsLetExactlyOneThrough) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        // The rounds alternate between two statuses that both allow an update to begin: even
        // rounds start from Available, odd ones from an error.
        set_status(round % 2 ? UpdateStatus(StatusError{"x"}) : UpdateStatus(StatusAvailable{"1", std::nullopt, "u"}));
        testing::Latch start(kThreads);
        std::atomic<int> passed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // The guard tests the status and moves it to Checking in one step, so the first
                // thread through closes it for the others. With separate steps two threads could
                // both pass.
                if (ensure_no_update_in_progress(*state_.update_state)) ++passed;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(passed.load(), 1);
        EXPECT_EQ(status(), UpdateStatus(StatusChecking{}));
    }
}

TEST_F(UpdateCommands, RacingActionsProceedOnceAndLeaveTheWinnerAlone) {
    offer("3.4.0");
    constexpr int kThreads = 6;
    std::atomic<int> refused{0};
    // Five of the six threads are expected to be refused, so the latch opens after five counts.
    testing::Latch losers_done(kThreads - 1);
    // The winner's download waits until every other call has been refused.
    plugin_.script.before_download = [&] { losers_done.wait(); };
    testing::Latch start(kThreads);
    std::atomic<int> installed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            auto result = install_update_action(services_, UpdateActionKind::UpdatePublic, "3.4.0");
            if (result) {
                ++installed;
            } else if (result.error() == update_in_progress_issue()) {
                ++refused;
                // Only a refusal as "in progress" counts down. If another thread ended
                // differently, the winner would wait in its download and the test would hang
                // instead of failing.
                losers_done.count_down();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(installed.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    // The refusals all arrive while the winner is still downloading, so Ready at the end shows
    // that none of them overwrote its status.
    EXPECT_EQ(status(), UpdateStatus(StatusReady{"3.4.0"}));
}

}  // namespace
}  // namespace ostrelle::update
