/*
 * Calls the update commands through their adapters, as the dispatcher would, with an updater whose
 * check result is set by the test. A test changes the plugin's answer, calls a command by name and
 * reads the reply from the recorded outcome. The update state lives in the app between calls, so
 * the order of calls within a test matters: a check sets it, a skip resets it to idle, and
 * get_update_state reads it. The managed variant repeats the calls under a policy that forbids
 * updating.
 */
#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include "family_fixture.h"

namespace ostrelle::commands {
namespace {

using testing::FamilyTest;

// An updater whose check answers as the test says; nothing is ever downloaded.
class ScriptedUpdater final : public update::Updater {
public:
    explicit ScriptedUpdater(update::UpdaterResult<std::optional<update::Release>> answer)
        : answer_(std::move(answer)) {}
    // Returns a copy of the stored answer, so repeated checks on one updater agree.
    update::UpdaterResult<std::optional<update::Release>> check() override { return answer_; }
    update::UpdaterResult<update::Package> download(const update::Release&, const update::ChunkCallback&) override {
        // The later steps fail with distinct kinds and texts, so a test that reached one by
        // accident would show which it was.
        return update::updater_failure(update::UpdaterErrorKind::HttpConnect, "offline");
    }
    update::UpdaterResult<update::VerifiedPackage> verify(update::Package, const update::Release&) override {
        return update::updater_failure(update::UpdaterErrorKind::Signature, "unverified");
    }
    update::UpdaterResult<update::InstallEnd> install(update::VerifiedPackage) override {
        return update::updater_failure(update::UpdaterErrorKind::Other, "no installer");
    }

private:
    update::UpdaterResult<std::optional<update::Release>> answer_;
};

class ScriptedPlugin final : public update::UpdaterPlugin {
public:
    // Each updater copies the answer at the moment it is built. Changing answer affects updaters
    // built afterwards, which is how a test moves from no release to a new one.
    update::UpdaterResult<std::unique_ptr<update::Updater>> build() override {
        return std::unique_ptr<update::Updater>(std::make_unique<ScriptedUpdater>(answer));
    }
    // The default is a successful check that found nothing, which differs from a failure: the
    // outer result holds a value and the inner optional is empty.
    update::UpdaterResult<std::optional<update::Release>> answer = std::optional<update::Release>{};
};

// Leaves the notes unset, which is why the reply for an available release shows them as null.
update::Release release(std::string version) {
    update::Release r;
    r.version = std::move(version);
    r.download_url = "https://updates.invalid/ostrelle-setup.exe";
    return r;
}

class UpdateCommandsTest : public FamilyTest {
protected:
    void before_state() override {
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // fixture's platform without owning it. Nothing is deleted through it, and the platform
        // must outlive its use by the app.
        app().manage(std::shared_ptr<platform::Platform>(std::shared_ptr<void>{}, &platform()));
        // Registered under the interface type, since a lookup by UpdaterPlugin would not match the
        // derived type.
        app().manage<update::UpdaterPlugin>(plugin);
    }

    // Runs a command's adapter on this thread, as its task would.
    std::shared_ptr<testing::Outcome> call(std::string_view name, base::Json args = base::Json::object()) {
        auto outcome = std::make_shared<testing::Outcome>();
        const CommandSpec* spec = find_command(update_commands(), name);
        // EXPECT with an explicit return, because ASSERT can only be used in functions that return
        // void.
        EXPECT_NE(spec, nullptr) << name;
        if (!spec) return outcome;
        Call c(std::string(name), std::move(args), "main", testing::record_into(outcome));
        spec->adapter(app(), c);
        // The adapter must have replied exactly once by the time it returns: no reply would leave
        // a page waiting, and a second one would have no request to answer.
        EXPECT_EQ(outcome->count, 1) << name;
        return outcome;
    }

    std::shared_ptr<ScriptedPlugin> plugin = std::make_shared<ScriptedPlugin>();
};

TEST_F(UpdateCommandsTest, AFailedCheckIsRepliedAsAnError) {
    // The command itself succeeds: ok is true and the failure travels as a state with status
    // "error". The same object is then read back by get_update_state, so the page can show it
    // after a reload. The raw "connection refused" is replaced by a text for the user.
    plugin->answer = update::updater_failure(update::UpdaterErrorKind::HttpConnect, "connection refused");
    auto checked = call("check_for_updates");
    ASSERT_TRUE(checked->ok) << checked->value;
    const base::Json expected = {
        {"status", "error"},
        {"message", "We couldn't reach the update service. Check your internet connection and try again."}};
    EXPECT_EQ(checked->value, expected);
    EXPECT_EQ(call("get_update_state")->value, expected);
}

TEST_F(UpdateCommandsTest, NothingNewIsIdleAndAReleaseIsAvailable) {
    EXPECT_EQ(call("check_for_updates")->value, (base::Json{{"status", "idle"}}));
    plugin->answer = std::optional<update::Release>(release("3.4.0"));
    EXPECT_EQ(call("check_for_updates")->value,
              (base::Json{{"status", "available"},
                          {"version", "3.4.0"},
                          {"notes", nullptr},
                          {"download_url", "https://updates.invalid/ostrelle-setup.exe"}}));
    // An available release is not yet a downloaded one. Installing from this state is refused with
    // a plain string.
    auto install = call("install_update");
    EXPECT_FALSE(install->ok);
    EXPECT_EQ(install->value, "No update ready to install");
}

TEST_F(UpdateCommandsTest, ASkippedVersionIsMatchedExactly) {
    // The skipped version and the offered one are compared as text: 3.4.0 hides 3.4.0 but not
    // 3.4.1.
    ASSERT_TRUE(call("skip_update_version", {{"version", "3.4.0"}})->ok);
    plugin->answer = std::optional<update::Release>(release("3.4.0"));
    EXPECT_EQ(call("check_for_updates")->value, (base::Json{{"status", "idle"}}));
    plugin->answer = std::optional<update::Release>(release("3.4.1"));
    EXPECT_EQ(call("check_for_updates")->value["status"], "available");

    // The leading v is not stripped, so "v3.4.1" does not hide release "3.4.1" and the next check
    // offers it again.
    ASSERT_TRUE(call("skip_update_version", {{"version", "v3.4.1"}})->ok);
    EXPECT_EQ(call("get_update_state")->value, (base::Json{{"status", "idle"}})) << "skipping sets idle";
    EXPECT_EQ(call("check_for_updates")->value["status"], "available");
}

class ManagedUpdatesTest : public UpdateCommandsTest {
protected:
    // GoogleTest runs the constructor before SetUp, so the policy is already in place when the
    // fixture sets up the app.
    ManagedUpdatesTest() { policy.update_policy = deployment_policy::UpdatePolicy::Managed; }
};

TEST_F(ManagedUpdatesTest, EveryUpdateStepIsRefusedButStateAndSkipStillWork) {
    const std::string managed =
        "Updates are managed by your organization. Contact your IT administrator for assistance.";
    for (const char* name : {"check_for_updates", "install_update", "get_update_offer", "download_update"}) {
        auto refused = call(name);
        EXPECT_FALSE(refused->ok) << name;
        EXPECT_EQ(refused->value, managed) << name;
    }
    // This command fails with an object instead of a string, so the page can act on the code and
    // on retryable. The comparison is made on the dumped text and therefore covers the exact
    // fields as well as their values.
    auto action = call("install_update_action", {{"kind", "update_public"}, {"version", "3.4.0"}});
    EXPECT_FALSE(action->ok);
    EXPECT_EQ(base::dump_json(action->value),
              R"({"code":"updates_unavailable","message":")" + managed + R"(","retryable":false})");
    // Reading the state and skipping a version need no update step, so the policy lets them
    // through.
    EXPECT_EQ(call("get_update_state")->value, (base::Json{{"status", "idle"}}));
    EXPECT_TRUE(call("skip_update_version", {{"version", "3.4.0"}})->ok);
}

}  // namespace
}  // namespace ostrelle::commands
