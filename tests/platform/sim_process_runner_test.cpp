// The simulated machine's program runs: scripted programs on the machine's clock, refusals, and
// which real files it agrees to run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;

class SimProcessRunnerTest : public ::testing::Test {
protected:
    // Done here and not in a member initializer so that ASSERT can stop the test before a null
    // machine is used.
    void SetUp() override {
        auto made = SimMachine::create(clock_);
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        // Only a path: no file is created here, and a scripted program runs without one.
        tool_ = machine_->root() / "tool.exe";
    }

    // Declared before the machine that runs on it, so it is destroyed after it.
    base::ManualClock clock_;
    std::unique_ptr<SimMachine> machine_;
    std::filesystem::path tool_;
};

TEST_F(SimProcessRunnerTest, AScriptedProgramTakesItsTimeOnTheClockThenActs) {
    bool acted = false;
    // The program prints to both outputs, exits with 7, takes 1.5 seconds on the machine's clock
    // and then sets the flag.
    machine_->process_runner().script(tool_, ScriptedProgram{"report\n", "warning", 7, 1500ms, [&] { acted = true; }, {}});

    SystemResult<ProcessOutput> ran;
    // The run blocks until the clock moves, so it needs its own thread while the test advances the
    // time.
    std::thread runner([&] { ran = machine_->platform().process_runner.run(tool_, std::vector<std::string>{"install"}); });
    // The clock may only be advanced once the run is waiting on it. Time that passed earlier would
    // not count towards the 1.5 seconds, and the run would wait forever.
    clock_.await_waiters(1);
    EXPECT_FALSE(acted);
    clock_.advance(1500ms);
    runner.join();

    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(acted);
    EXPECT_EQ(ran->standard_output, "report\n");
    EXPECT_EQ(ran->standard_error, "warning");
    // A non-zero exit code is part of the output, not an error of the run.
    EXPECT_EQ(ran->exit_code, 7);
    const auto runs = machine_->process_runner().runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, tool_);
    EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"install"});
}

TEST_F(SimProcessRunnerTest, ARefusedStartCarriesItsCodeAndRunsNothing) {
    bool acted = false;
    machine_->process_runner().script(tool_, ScriptedProgram{"", "", 0, 0ms, [&] { acted = true; }, {}});
    machine_->faults().fail_next(SimProcessRunner::kRun.on(tool_.string()), errors::kAccessDenied);

    const auto ran = machine_->platform().process_runner.run(tool_, {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, errors::kAccessDenied);
    EXPECT_FALSE(acted);
    // The script takes no time, so this run can be made on the test's own thread without advancing
    // the clock.
    EXPECT_TRUE(machine_->platform().process_runner.run(tool_, {}));  // once only
}

TEST_F(SimProcessRunnerTest, OnlyTheMachinesOwnFilesRun) {
    // A real program of the host, outside the root.
    const auto outside = machine_->platform().process_runner.run("/bin/true", {});
    // A program outside the root is reported as not found, whether or not the host has it.
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, errors::kFileNotFound);

    // The path begins with the root but leaves it through "..", so comparing the leading text
    // alone would not be enough.
    const auto escaping = machine_->platform().process_runner.run(machine_->root() / ".." / "x", {});
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error().code, errors::kFileNotFound);

    // A folder is no program either.
    const auto folder = machine_->platform().process_runner.run(machine_->root() / "Windows", {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, errors::kFileNotFound);

    // An executable file that is no program: the system's "not a valid application".
    std::ofstream(tool_) << "just text\n";
    // Without the execute permission the start could fail for that reason instead of for the
    // file's format. The stream above was a temporary, so the text is already written and the file
    // closed.
    std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
    const auto text = machine_->platform().process_runner.run(tool_, {});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, errors::kBadExeFormat) << text.error().text();
}

}  // namespace
}  // namespace ostrelle::platform::sim
