// Installing through the setup tool on the simulated machine: finding and running the tool, the
// decision on its report, and the wait for the microphone on a ManualClock.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

#include "audio/driver.h"
#include "driver_install/windows/virtual_mic_installer.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::driver_install {
namespace {

using namespace std::chrono_literals;
using platform::sim::ScriptedProgram;
using platform::sim::SimMachine;
using platform::sim::SimProcessRunner;
namespace errors = platform::sim::errors;

// Drives VirtualMicInstaller on a simulated machine, from the decision on a single report up to a
// run whose tool installs the driver. In InstallerTest, script() sets what the tool prints,
// answers_ feeds next_inspection(), and installer() joins both to the object under test. install()
// runs the blocking call on a worker thread while the calling thread moves the ManualClock, so the
// pauses take no real time. The script and the answers have to be set before install() starts. The
// report() builder fills the first six fields and leaves the other four empty.
CorvaneHelperReport report(bool ok, std::string status, bool installed, std::int32_t exit_code, bool reboot,
                           std::optional<std::string> message = {}) {
    return CorvaneHelperReport{ok, std::move(status), installed, exit_code, reboot, std::move(message), {}, {}, {}, {}};
}

// The cases fix this order: cancelled by status or by code 1223 or 30, then a restart by flag or
// by code 50 or 53, then success, then failure. Success needs both ok and an installed driver. A
// failure carries the report's message if there is one, otherwise a text with the exit code.
TEST(DecideDriverInstall, TheFirstRuleThatAppliesWins) {
    const DriverInstallResult restart{std::nullopt, DriverInstallOutcome::Complete, true};
    const DriverInstallResult done{std::nullopt, DriverInstallOutcome::Complete, false};
    const auto cancelled = tl::unexpected(DriverInstallError::uac_cancelled());
    struct Case {
        const char* what;
        CorvaneHelperReport report;
        DriverInstallReply reply;
    };
    // Several cases meet two rules at once to show which is first: code 1223 with the restart flag
    // set is a cancellation. "UAC_cancelled " differs in case and by a trailing space, so it is no
    // cancellation and the report goes on to count as success.
    const std::vector<Case> cases = {
        {"cancelled status beats success", report(true, "uac_cancelled", true, 0, false), cancelled},
        {"status compared exactly", report(true, "UAC_cancelled ", true, 0, false), done},
        {"1223 beats a restart", report(false, "x", false, 1223, true), cancelled},
        {"the tool's cancel code", report(false, "x", false, 30, false), cancelled},
        {"restart flag", report(false, "x", false, 0, true), restart},
        {"exit code 50 without the flag", report(false, "x", false, 50, false), restart},
        {"exit code 53", report(false, "x", false, 53, false), restart},
        {"installed", report(true, "installed", true, 0, false), done},
        {"ok but no driver, no message", report(true, "x", false, 0, false),
         tl::unexpected(DriverInstallError::failed("Driver installer failed with exit code 0"))},
        {"negative code quoted", report(false, "x", true, -5, false),
         tl::unexpected(DriverInstallError::failed("Driver installer failed with exit code -5"))},
        {"message as it is, even empty", report(false, "x", false, 9, false, ""),
         tl::unexpected(DriverInstallError::failed(""))},
        {"message", report(false, "x", false, 9, false, "disk full"),
         tl::unexpected(DriverInstallError::failed("disk full"))},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_driver_install(c.report), c.reply) << c.what;
}

TEST(DriverInstallResultJson, KeysInOrder) {
    // The text is compared whole, so the key order and the null for a missing version are fixed
    // along with the values.
    EXPECT_EQ(*driver_install_result_json({std::nullopt, DriverInstallOutcome::Complete, false}),
              R"({"status":"complete","installed_version":null,"restart_required":false})");
    EXPECT_EQ(*driver_install_result_json({std::nullopt, DriverInstallOutcome::Complete, true}),
              R"({"status":"complete","installed_version":null,"restart_required":true})");
}

TEST(ResolveSetupToolPath, TheResourceDirectoryWithTheRelativePathOrNothing) {
    const auto paths = resolve_setup_tool_path(std::filesystem::path("/res dir"));
    // Stops the test before paths[0] could reach into an empty list.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].string(), "/res dir/drivers/tools/corvane.exe");
    // A failed directory lookup gives an empty list and no error of its own; an installer with no
    // candidates then answers that the tool was not found.
    EXPECT_TRUE(resolve_setup_tool_path(base::fail("no resource directory")).empty());
}

// Has toolPath, stdout and stderr but no infPath, so the log test can check both a field that is
// present and one that is left out.
constexpr const char* kInstalled =
    R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"toolPath":"t","stdout":"out text","stderr":"err text"})";

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = SimMachine::create(clock_);
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        resources_ = machine_->root() / "Program Files" / "Ostrelle";
        candidates_ = resolve_setup_tool_path(resources_);
        // at() throws if the resolver returned nothing, where [0] would be undefined.
        tool_ = candidates_.at(0);
    }

    // The content does not matter, since the simulated runner plays a script. The file itself must
    // exist, because the installer looks for it before it runs anything.
    void place_tool() {
        std::filesystem::create_directories(tool_.parent_path());
        std::ofstream(tool_) << "MZ";
    }

    // Mind the order: here the exit code comes before the error text, while ScriptedProgram takes
    // the error text first. The duration of 0ms lets the run end without the clock being moved.
    void script(std::string output, std::int32_t exit_code = 0, std::string error = {}) {
        place_tool();
        machine_->process_runner().script(tool_, ScriptedProgram{std::move(output), std::move(error), exit_code, 0ms, {}, {}});
    }

    VirtualMicInstaller installer() {
        // The inspection captures this, so the returned installer must not be used after the
        // fixture is gone. Installers made by separate calls share answers_ and inspections_.
        return VirtualMicInstaller(candidates_, InstallerServices{machine_->platform().files,
                                                                   machine_->platform().process_runner, clock_,
                                                                   [this] { return next_inspection(); }});
    }

    // Counts the call first, then hands out the next answer. An empty queue means that the
    // microphone is missing, so a case that never succeeds needs no answers at all. answers_ has
    // no lock: the tests fill it before the worker starts, and install() does not touch it while
    // the worker runs.
    base::Result<VirtualMicPresence> next_inspection() {
        ++inspections_;
        if (answers_.empty()) return VirtualMicPresence{false, std::nullopt};
        auto answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    // Runs the installation on its own thread and moves the clock along with its pauses.
    DriverInstallReply install() {
        const auto made = installer();
        // A start value that no case expects, so a reply that was not written cannot pass for a
        // result.
        DriverInstallReply reply = tl::unexpected(DriverInstallError::failed("did not finish"));
        std::atomic<bool> done{false};
        std::thread worker([&] {
            reply = install_and_verify_virtual_microphone(made);
            // Set after reply is written. The loop below ends on this flag, and reply is read
            // after the join.
            done = true;
        });
        int advances = 0;
        while (!done) {
            // One advance per pause: the pause follows an inspection, and its waiter stays counted
            // until the sleeping thread has woken.
            if (clock_.waiter_count() > 0 && advances < inspections_) {
                ++advances;
                clock_.advance(VirtualMicInstaller::kInspectionPause);
                paused_ += VirtualMicInstaller::kInspectionPause;
            } else {
                std::this_thread::yield();
            }
        }
        worker.join();
        return reply;
    }

    // SetUp creates the machine with this clock. Declared first, it is destroyed after the
    // machine.
    base::ManualClock clock_;
    std::unique_ptr<SimMachine> machine_;
    std::filesystem::path resources_;
    std::vector<std::filesystem::path> candidates_;
    std::filesystem::path tool_;
    std::deque<base::Result<VirtualMicPresence>> answers_;
    // Atomic because the worker raises it while install() reads it. paused_ is changed on the
    // test's own thread and can be plain.
    std::atomic<int> inspections_{0};
    std::chrono::milliseconds paused_{0};
};

// The three states that the wait tells apart: ready ends it with success, a driver without an
// endpoint name ends it with a restart, and missing makes it look again.
const VirtualMicPresence kReady{true, "Microphone (Ostrelle)"};
const VirtualMicPresence kNoEndpoint{true, std::nullopt};
const VirtualMicPresence kMissing{false, std::nullopt};

TEST_F(InstallerTest, NoToolFileStartsNothing) {
    EXPECT_EQ(installer().run_setup_helper(), tl::unexpected(DriverInstallError::tool_not_found()));
    // Something now exists at the tool's path, but a folder must not count as the tool.
    std::filesystem::create_directories(tool_);  // a folder of that name
    EXPECT_EQ(installer().run_setup_helper(), tl::unexpected(DriverInstallError::tool_not_found()));
    // The empty list is what resolve_setup_tool_path gives when there is no resource directory.
    const VirtualMicInstaller without_resources({}, InstallerServices{machine_->platform().files,
                                                                      machine_->platform().process_runner, clock_,
                                                                      [] { return base::Result<VirtualMicPresence>(); }});
    EXPECT_EQ(without_resources.run_setup_helper(), tl::unexpected(DriverInstallError::tool_not_found()));
    // None of the three attempts may have reached the process runner.
    EXPECT_TRUE(machine_->process_runner().runs().empty());
    EXPECT_EQ(DriverInstallError::tool_not_found().display_text(), "Could not find drivers/tools/corvane.exe");
}

TEST_F(InstallerTest, TheToolRunsOnceWithInstallAndItsReportDecides) {
    logging::LogCapture logs;
    // The process ends with 1 while the report says 0. The result follows the report, and the log
    // has to keep the two codes apart.
    script(std::string("preparing\r\n") + kInstalled + "\r\n", 1, "  helper warning \n");

    EXPECT_EQ(installer().run_setup_helper(), (DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, false}));

    const auto runs = machine_->process_runner().runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, tool_);
    EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"install"});
    const auto target = std::string(kLogTarget);
    EXPECT_EQ(logs.count(logging::Level::Info, target, "Launching virtual microphone driver setup helper"), 1u);
    // Two different texts: this one is what the process wrote to standard error, the next is the
    // "stderr" field inside the report.
    EXPECT_EQ(logs.count(logging::Level::Warn, target, "Driver setup helper stderr"), 1u);
    EXPECT_EQ(logs.count(logging::Level::Warn, target, "Driver setup report stderr"), 1u);
    EXPECT_EQ(logs.count(logging::Level::Debug, target, "Driver setup report stdout"), 1u);
    for (const auto& record : logs.records()) {
        if (record.message == "Driver setup helper completed") {
            ASSERT_NE(record.find("process_exit_code"), nullptr);
            EXPECT_EQ(record.find("process_exit_code")->value, "1");
            EXPECT_EQ(record.find("helper_exit_code")->value, "0");
            EXPECT_EQ(record.find("tool_path")->value, "t");
            // The report has no infPath, so the record must lack the field altogether and not
            // carry an empty one.
            EXPECT_EQ(record.find("inf_path"), nullptr);
        }
        if (record.message == "Driver setup helper stderr") {
            // The script wrote "  helper warning \n"; the spaces and the line end around it are
            // trimmed before logging.
            EXPECT_EQ(record.find("stderr")->value, "helper warning");
        }
    }
}

TEST_F(InstallerTest, OutputWithoutAReportAndToolsThatCannotStart) {
    logging::LogCapture logs;
    // The second line is valid JSON but lacks the required keys, so it is no report, and the exit
    // code 0 does not turn the run into a success.
    script("no report here\n{\"ok\":true}\n", 0, "something went wrong");
    EXPECT_EQ(installer().run_setup_helper(),
              tl::unexpected(DriverInstallError::failed("Driver setup helper did not return a valid result")));
    // Nothing of the output is logged then.
    EXPECT_EQ(logs.count(logging::Level::Warn, std::string(kLogTarget), "Driver setup helper stderr"), 0u);

    // Invalid UTF-8 around the report is replaced, not a reason to refuse the output.
    script(std::string("\xff\xfe garbage\n") + kInstalled + "\n\xc3");
    EXPECT_TRUE(installer().run_setup_helper());

    // The tool file is still in place from script(), so the search succeeds and the failure comes
    // from the launch itself. The message keeps the system's %1 unfilled.
    machine_->faults().fail_next(SimProcessRunner::kRun, errors::kBadExeFormat);
    const auto refused = installer().run_setup_helper();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(),
              "Failed to launch driver setup helper: %1 is not a valid Win32 application. (os error 193)");
}

TEST_F(InstallerTest, ARestartIsReturnedWithoutInspecting) {
    // The report says neither ok nor installed, yet code 50 is judged before failure and gives a
    // restart.
    script(R"({"ok":false,"status":"x","driverInstalled":false,"exitCode":50,"rebootRequired":false})");
    EXPECT_EQ(install(), (DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, true}));
    // A count of 0 shows that the wait was not entered: there is nothing to look for until the
    // machine has restarted.
    EXPECT_EQ(inspections_, 0);
}

TEST_F(InstallerTest, AFailedInstallationIsReturnedWithoutInspecting) {
    script(R"({"ok":false,"status":"uac_cancelled","driverInstalled":false,"exitCode":30,"rebootRequired":false})");
    EXPECT_EQ(install(), tl::unexpected(DriverInstallError::uac_cancelled()));
    EXPECT_EQ(inspections_, 0);
}

TEST_F(InstallerTest, TheWaitForTheMicrophone) {
    const auto done = DriverInstallReply(DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, false});
    const auto restart = DriverInstallReply(DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, true});
    const auto failed = base::Result<VirtualMicPresence>(base::fail(base::Error("enumeration failed").context("x")));
    // Builds an error with a cause beneath a context message. The expected reply holds the context
    // message but not "Access is denied", which shows that the cause is dropped.
    auto failed_with = [](const char* message) {
        return base::Result<VirtualMicPresence>(
            base::fail(base::Error("Access is denied. (os error 5)").context(message)));
    };
    struct Case {
        const char* what;
        std::vector<base::Result<VirtualMicPresence>> answers;
        DriverInstallReply reply;
        int inspections;
    };
    // A failed inspection does not end the wait: missing, failed, ready is a success after 3
    // inspections. An empty endpoint name counts as no name. With no answers queued, the wait
    // gives up after 50 inspections.
    std::vector<Case> cases = {
        {"ready at once", {kReady}, done, 1},
        {"ready on the third", {kMissing, failed, kReady}, done, 3},
        {"no endpoint asks for a restart", {kNoEndpoint}, restart, 1},
        {"an empty endpoint name too", {VirtualMicPresence{true, ""}}, restart, 1},
        {"never there", {}, tl::unexpected(DriverInstallError::not_ready()), 50},
    };
    // Failing 49 times, then not installed: the errors are forgotten.
    Case forgotten{"errors then missing", {}, tl::unexpected(DriverInstallError::not_ready()), 50};
    // 49 failures and the missing answer below make exactly 50, so the last inspection is one that
    // worked and the reply is the plain "not ready".
    for (int i = 0; i < 49; ++i) forgotten.answers.push_back(failed_with("Failed to list endpoints"));
    forgotten.answers.push_back(kMissing);
    cases.push_back(forgotten);
    // Missing 49 times, then failing: the last error is the answer, with its message only.
    Case remembered{"missing then an error", {}, tl::unexpected(DriverInstallError::failed(
        "Installed virtual microphone could not be verified: Failed to inspect virtual microphone: Failed to list "
        "endpoints")), 50};
    for (int i = 0; i < 49; ++i) remembered.answers.push_back(kMissing);
    // The fiftieth and last answer. Had it come earlier, a later missing answer would have wiped
    // it out, as in the case above.
    remembered.answers.push_back(failed_with("Failed to list endpoints"));
    cases.push_back(remembered);

    for (auto& c : cases) {
        script(kInstalled);
        answers_.assign(c.answers.begin(), c.answers.end());
        // Has to be reset before install(), whose own count of advances starts at 0. A count left
        // from the last case would let it move the clock more than once for a pause.
        inspections_ = 0;
        paused_ = 0ms;
        EXPECT_EQ(install(), c.reply) << c.what;
        EXPECT_EQ(inspections_, c.inspections) << c.what;
        // A pause follows each inspection that was not final, the fiftieth too.
        const int pauses = c.inspections == 50 && !c.reply ? 50 : c.inspections - 1;
        // Three inspections ending in success give 2 pauses, and one inspection gives none. A wait
        // that gives up after 50 gives 50, because it pauses after the last one as well.
        EXPECT_EQ(paused_, pauses * VirtualMicInstaller::kInspectionPause) << c.what;
    }
}

TEST_F(InstallerTest, AScriptedToolThatInstallsTheDriverEndsReady) {
    place_tool();
    bool driver_present = false;
    // The run takes 4000ms of the manual clock, and its action sets driver_present. The inspection
    // below reads that flag, so it can answer ready only after the tool has done its work.
    machine_->process_runner().script(
        tool_, ScriptedProgram{std::string(kInstalled) + "\n", "", 0, 4000ms, [&] { driver_present = true; }, {}});
    const auto made = VirtualMicInstaller(
        candidates_, InstallerServices{machine_->platform().files, machine_->platform().process_runner, clock_, [&] {
                                           return base::Result<VirtualMicPresence>(driver_present ? kReady : kMissing);
                                       }});
    DriverInstallReply reply;
    std::thread worker([&] { reply = install_and_verify_virtual_microphone(made); });
    // Waits until the worker sleeps on the clock. If the clock moved before that, the worker would
    // start its 4000ms afterwards and nothing would wake it.
    clock_.await_waiters(1);
    clock_.advance(4000ms);  // the user answers the prompt
    // The clock is not moved again, so the join also relies on the first inspection being ready; a
    // pause would not end.
    worker.join();
    EXPECT_EQ(reply, (DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, false}));
    EXPECT_EQ(made.inspect_virtual_microphone_status(), VirtualMicInstallStatus::Ready);
}

}  // namespace
}  // namespace ostrelle::driver_install

namespace ostrelle::driver_install {
namespace {

// The whole road on the simulated machine: the scripted tool installs the driver into the running
// machine, and the machine's own inspection then finds the microphone. The simulated microphone is
// plugged while a client holds the driver's channel, as the engine does once the driver is there.
TEST_F(InstallerTest, TheToolInstallsTheDriverAndTheMicrophoneIsFound) {
    place_tool();
    // Lives outside the action so that the connection stays open after the tool has ended. Were it
    // closed there, the microphone would be unplugged before the inspection.
    std::optional<audio::DriverConnection> engine;
    machine_->process_runner().script(
        tool_, ScriptedProgram{std::string(kInstalled) + "\n", "", 0, 0ms, [&] {
                                   // The order matters: the channel can be opened once the driver
                                   // is installed, and the open channel is what plugs the
                                   // microphone.
                                   ASSERT_TRUE(machine_->driver().install());
                                   auto connected = audio::open_render_pipe(machine_->platform().device_io);
                                   ASSERT_TRUE(connected);
                                   engine.emplace(std::move(*connected));
                                   // Has the pending device notifications delivered before the
                                   // tool's run ends, so that the first inspection already sees
                                   // the new microphone.
                                   machine_->audio().flush_notifications();
                               },
                               {}});
    const VirtualMicInstaller made(candidates_,
                                   InstallerServices{machine_->platform().files, machine_->platform().process_runner,
                                                     clock_, inspect_virtual_microphone_on(machine_->platform())});
    // Shows that the machine starts without the driver, so the Ready at the end is the work of the
    // scripted tool.
    EXPECT_EQ(made.inspect_virtual_microphone_status(), VirtualMicInstallStatus::NotInstalled);
    // Called directly on this thread, which works because the scripted run takes 0ms and the first
    // inspection succeeds. With a pause in between, nobody would move the clock.
    const auto reply = install_and_verify_virtual_microphone(made);
    ASSERT_TRUE(reply) << reply.error().display_text();
    EXPECT_EQ(*reply, (DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, false}));
    // Asks the machine again after the installation, which also shows that the microphone stays
    // there while engine holds the channel.
    const auto status = made.inspect_virtual_microphone_status();
    ASSERT_TRUE(status) << status.error().display_text();
    EXPECT_EQ(*status, VirtualMicInstallStatus::Ready);
}

}  // namespace
}  // namespace ostrelle::driver_install
