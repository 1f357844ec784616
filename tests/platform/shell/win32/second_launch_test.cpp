// A second launch between two real processes: this program holds the single-instance lock and
// starts itself again with `--hand-over=KEY`, arguments and a working directory of its own; that
// copy runs the same lock code, hands its launch over and ends.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/command_line.h"
#include "platform/shell/single_instance.h"
#include "platform/win32/wide_text.h"

namespace ostrelle::platform::shell {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

constexpr std::string_view kHandOver = "--hand-over=";
// The copy's exit codes besides 0 (handed over).
constexpr DWORD kTookTheLock = 3;
constexpr DWORD kFailed = 4;

std::vector<std::string> own_arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

std::string own_path() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return narrow(path);
}

// The second process: what the program does with its own launch.
int hand_over(const std::string& key) {
    LaunchInfo launch{own_arguments(), narrow(std::filesystem::current_path().wstring())};
    auto instance = acquire_single_instance(key, launch, nullptr);
    if (!instance) {
        std::fprintf(stderr, "hand-over failed: %s\n", instance.error().c_str());
        return kFailed;
    }
    return *instance ? kTookTheLock : 0;
}

// Starts this program as a later launch and gives its exit code.
std::optional<DWORD> launch_copy(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    const std::string program = own_path();
    auto command_line = widen(windows_command_line(program, args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(widen(program).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd.wstring().c_str(), &startup, &process)) {
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    std::optional<DWORD> code;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        if (GetExitCodeProcess(process.hProcess, &exit)) code = exit;
    } else {
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hProcess);
    return code;
}

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LaunchInfo> launches;

    void add(LaunchInfo launch) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(launch));
        changed.notify_all();
    }
};

class SecondLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = "ostrelle-launch-test-" + std::to_string(GetCurrentProcessId());
        cwd_ = std::filesystem::temp_directory_path() /
               widen("second launch été " + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(cwd_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(cwd_, ignored);
    }
    std::string key_;
    std::filesystem::path cwd_;
};

TEST_F(SecondLaunch, HandsItsArgumentsAndDirectoryToTheFirst) {
    Received received;
    auto first = acquire_single_instance(key_, {{"first"}, "C:\\"},
                                         [&](LaunchInfo launch) { received.add(std::move(launch)); });
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(*first, nullptr) << "the first launch must get the lock";

    const std::vector<std::string> args{std::string(kHandOver) + key_, "--minimized", "two words", "",
                                        "a \"quoted\" one", "back\\slash\\", "Größe – 音"};
    EXPECT_EQ(launch_copy(args, cwd_), 0u);

    std::unique_lock lock(received.mutex);
    ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !received.launches.empty(); }));
    ASSERT_EQ(received.launches.size(), 1u);
    const LaunchInfo& got = received.launches[0];
    std::vector<std::string> expected{own_path()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(got.args, expected);
    EXPECT_EQ(std::filesystem::path(widen(got.cwd)), cwd_);
}

// A restart gives the lock up first: the next launch then runs as the first.
TEST_F(SecondLaunch, AfterReleaseTheNextLaunchTakesTheLock) {
    Received received;
    auto first = acquire_single_instance(key_, {{"first"}, "C:\\"},
                                         [&](LaunchInfo launch) { received.add(std::move(launch)); });
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(*first, nullptr);
    (*first)->release();
    EXPECT_EQ(launch_copy({std::string(kHandOver) + key_}, cwd_), kTookTheLock);
    std::lock_guard lock(received.mutex);
    EXPECT_TRUE(received.launches.empty());
}

}  // namespace
}  // namespace ostrelle::platform::shell

int main(int argc, char** argv) {
    // The later launch: decided on the wide command line, as the argument texts are not ASCII.
    const auto args = ostrelle::platform::shell::own_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].rfind(ostrelle::platform::shell::kHandOver, 0) == 0) {
            return ostrelle::platform::shell::hand_over(args[i].substr(ostrelle::platform::shell::kHandOver.size()));
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
