// Installing through a real program: the fake helper, copied where the setup tool belongs, plays
// a report while it writes 8 MiB to standard error. On Linux it runs on the simulated machine (under
// its root), on Windows through the system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/clock.h"
#include "driver_install/windows/virtual_mic_installer.h"

#ifdef _WIN32
#include "platform/win32/system_platform.h"
#else
#include "platform/sim/sim_machine.h"
#endif

namespace ostrelle::driver_install {
namespace {

// Runs a real program through the installer and checks the outcome when it reports and when the
// file cannot be started. SetUp chooses the platform, takes the tool's place from
// resolve_setup_tool_path and creates its folder. A test then puts a file at candidates_[0], and
// installer() builds a VirtualMicInstaller over the same candidates. The inspection is a stub that
// finds the microphone at once, so the result depends on the tool's run.
class HelperRunTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        platform_ = &platform::win32::system_platform();
        // The test's name in the path keeps the tests of one run out of each other's folder.
        resources_ = std::filesystem::temp_directory_path() /
                     ("ostrelle-install-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
#else
        auto made = platform::sim::SimMachine::create(base::steady_clock());
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        // Points into machine_, so it is taken after the move and is valid while machine_ lives.
        platform_ = &machine_->platform();
        resources_ = machine_->root() / "Program Files" / "Ostrelle";
#endif
        candidates_ = resolve_setup_tool_path(resources_);
        std::filesystem::create_directories(candidates_.at(0).parent_path());
    }
    void TearDown() override {
#ifdef _WIN32
        // With an error code remove_all does not throw, so a folder that cannot be deleted does
        // not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(resources_, ignored);
#endif
    }

    // The helper as the setup tool, with what it is to print.
    void place_helper(int exit_code, long long stderr_bytes, const std::string& output) {
        // Overwriting is needed because one test places the helper twice.
        std::filesystem::copy_file(OSTRELLE_FAKE_HELPER, candidates_[0], std::filesystem::copy_options::overwrite_existing);
        // The script lies beside the program under its name plus ".script". Binary mode keeps "\n"
        // from becoming "\r\n" on Windows, and the temporary stream closes the file before the
        // helper can be started.
        std::ofstream(candidates_[0].string() + ".script", std::ios::binary)
            << exit_code << " " << stderr_bytes << "\n" << output;
    }

    VirtualMicInstaller installer() {
        return VirtualMicInstaller(candidates_, InstallerServices{platform_->files, platform_->process_runner,
                                                                   platform_->clock, [] {
                                                                       return base::Result<VirtualMicPresence>(
                                                                           VirtualMicPresence{true, "Microphone (Ostrelle)"});
                                                                   }});
    }

#ifndef _WIN32
    std::unique_ptr<platform::sim::SimMachine> machine_;
#endif
    platform::Platform* platform_ = nullptr;
    std::filesystem::path resources_;
    std::vector<std::filesystem::path> candidates_;
};

TEST_F(HelperRunTest, TheReportIsReadWhileStandardErrorCarriesEightMebibytes) {
    // The process exits with 1 while its report says 0, and the report wins. 8LL << 20 is 8388608
    // bytes, more than a pipe normally buffers, so a runner that did not drain standard error
    // would leave the helper blocked.
    place_helper(1, 8LL << 20,
                 "elevating...\n"
                 R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})"
                 "\n");
    EXPECT_EQ(install_and_verify_virtual_microphone(installer()),
              (DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, false}));

    // Exit code 50 must ask for a restart although the report's own flag is false.
    place_helper(50, 8LL << 20,
                 R"({"ok":false,"status":"reboot","driverInstalled":true,"exitCode":50,"rebootRequired":false})"
                 "\n");
    EXPECT_EQ(installer().run_setup_helper(), (DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, true}));
}

TEST_F(HelperRunTest, AFileThatIsNoProgramCannotBeLaunched) {
    {
        // The block closes the file before the launch, since a file still open for writing could
        // be refused for that reason instead.
        std::ofstream tool(candidates_[0], std::ios::binary);
        tool << "not a program\n";
    }
    // Gives the file execute permission, so that its content is what stops the launch.
    std::filesystem::permissions(candidates_[0], std::filesystem::perms::owner_all);
    const auto reply = installer().run_setup_helper();
    ASSERT_FALSE(reply);
    const std::string prefix = "Failed to launch driver setup helper: ";
    const std::string& text = reply.error().display_text();
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // The system's own text with its code.
    EXPECT_GT(text.size(), prefix.size() + std::string(" (os error 1)").size()) << text;
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrelle::driver_install
