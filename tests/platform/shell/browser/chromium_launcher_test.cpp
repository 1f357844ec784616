// The Linux launcher with a stand-in browser (a shell script named by OSTRELLE_CHROMIUM): what it is
// started with, what a browser that fails says, and that ending a window ends its whole browser.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/server/window_tokens.h"

namespace ostrelle::platform::shell::browser {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether this test runs as root, from the kernel's own account of the process.
bool running_as_root() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) return std::stoi(line.substr(4)) == 0;
    }
    return false;
}

// Waits for a real process, not for a time: the bound only keeps a broken run from hanging.
template <class Probe>
bool eventually(Probe probe) {
    for (int i = 0; i < 3000; ++i) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class ChromiumLauncherTest : public ::testing::Test {
protected:
    ChromiumLauncherTest() { std::filesystem::create_directories(dir); }
    ~ChromiumLauncherTest() override {
        unsetenv("OSTRELLE_CHROMIUM");
        std::filesystem::remove_all(dir);
    }

    // A browser whose body is `script`; its arguments go to args.txt first.
    void browser(const std::string& script) {
        const auto program = dir / "browser.sh";
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "args.txt").string() << "'\n" << script;
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        setenv("OSTRELLE_CHROMIUM", program.c_str(), 1);
    }
    BrowserLaunch launch() {
        BrowserLaunch l;
        l.label = "main";
        l.url = "http://127.0.0.1:1/index.html#ow=x";
        l.profile = dir / "profile";
        l.width = 400;
        l.height = 800;
        return l;
    }

    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ostrelle-chromium-" + server::random_token());
};

TEST_F(ChromiumLauncherTest, StartsTheAppWindowAtItsSizeAndPlaceWithoutTheSandboxOnlyAsRoot) {
    browser("exec sleep 300\n");
    auto l = launch();
    l.position = PhysicalPosition{30, -40};
    auto process = make_system_browser_launcher()->launch(l);
    ASSERT_TRUE(process) << process.error();
    ASSERT_TRUE(eventually([&] { return read_file(dir / "args.txt").find("--app=") != std::string::npos; }));
    const std::string args = read_file(dir / "args.txt");
    for (const char* expected : {"--app=http://127.0.0.1:1/index.html#ow=x\n", "--window-size=400,800\n", "--window-position=30,-40\n"}) {
        EXPECT_NE(args.find(expected), std::string::npos) << expected << " missing from\n" << args;
    }
    EXPECT_NE(args.find("--user-data-dir=" + (dir / "profile").string() + "\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("--no-sandbox") != std::string::npos, running_as_root()) << args;
    EXPECT_TRUE((*process)->running());
    (*process)->terminate();
    EXPECT_FALSE((*process)->running());
}

TEST_F(ChromiumLauncherTest, ABrowserThatFailsShowsItsOwnError) {
    browser("echo 'Missing X server or $DISPLAY' >&2\nexit 1\n");
    testing::internal::CaptureStderr();
    auto process = make_system_browser_launcher()->launch(launch());
    ASSERT_TRUE(process) << process.error();
    const bool ended = eventually([&] { return !(*process)->running(); });
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(said.find("main window"), std::string::npos) << said;
    EXPECT_NE(said.find("exit code 1"), std::string::npos) << said;
    EXPECT_NE(said.find("Missing X server or $DISPLAY"), std::string::npos) << said;
}

TEST_F(ChromiumLauncherTest, EndingTheWindowEndsEveryProcessOfItsBrowser) {
    // Like Chromium, the browser starts helpers of its own.
    browser("sleep 300 &\necho $! > '" + (dir / "helper.pid").string() + "'\nwait\n");
    auto process = make_system_browser_launcher()->launch(launch());
    ASSERT_TRUE(process) << process.error();
    ASSERT_TRUE(eventually([&] { return !read_file(dir / "helper.pid").empty(); }));
    const pid_t helper = std::stoi(read_file(dir / "helper.pid"));
    (*process)->terminate();
    // The helper is not our child, so once ended it is gone rather than left unreaped.
    EXPECT_TRUE(eventually([&] { return kill(helper, 0) != 0; })) << "helper " << helper << " outlived its window";
}

}  // namespace
}  // namespace ostrelle::platform::shell::browser
