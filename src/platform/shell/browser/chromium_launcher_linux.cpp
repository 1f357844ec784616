// Linux: Debian's Chromium in app mode (OSTRELLE_CHROMIUM names another binary). A browser window
// has no handle the program can reach here, so hiding closes it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shell/browser/browser_launcher.h"

extern char** environ;

namespace ostrelle::platform::shell::browser {

namespace {

// Ended browsers not yet reaped; collected whenever a browser starts or ends.
std::mutex g_reap_mutex;
std::vector<pid_t> g_to_reap;

void reap_ended() {
    std::lock_guard lock(g_reap_mutex);
    std::erase_if(g_to_reap, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

class ChromiumProcess final : public BrowserProcess {
public:
    explicit ChromiumProcess(pid_t pid) : pid_(pid) {}
    ~ChromiumProcess() override { terminate(); }

    bool running() override {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    void terminate() override {
        if (pid_ <= 0) return;
        // The whole group: Chromium's helper processes go with it.
        kill(-pid_, SIGTERM);
        {
            std::lock_guard lock(g_reap_mutex);
            g_to_reap.push_back(pid_);
        }
        pid_ = -1;
        reap_ended();
    }
    bool has_native_window() const override { return false; }
    NativeWindowHandle find_window(const std::string&) override { return nullptr; }
    bool show(bool) override { return false; }
    bool focus() override { return false; }
    bool minimize(bool) override { return false; }
    bool set_position(PhysicalPosition) override { return false; }
    bool set_topmost(bool) override { return false; }
    bool set_title(const std::string&) override { return false; }
    bool start_dragging() override { return false; }

private:
    pid_t pid_;
};

class ChromiumLauncher final : public BrowserLauncher {
public:
    ShellResult<std::unique_ptr<BrowserProcess>> launch(const BrowserLaunch& launch) override {
        reap_ended();
        std::error_code ec;
        std::filesystem::create_directories(launch.profile, ec);
        if (ec) return tl::unexpected(fmt::format("Failed to create the browser profile {}: {}", launch.profile.string(), ec.message()));

        const char* configured = std::getenv("OSTRELLE_CHROMIUM");
        const std::string program = configured && *configured ? configured : "/usr/bin/chromium";
        std::vector<std::string> args{program,
                                      "--app=" + launch.url,
                                      "--user-data-dir=" + launch.profile.string(),
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-background-networking",
                                      fmt::format("--window-size={},{}", launch.width, launch.height)};
        if (launch.position) args.push_back(fmt::format("--window-position={},{}", launch.position->x, launch.position->y));
        if (geteuid() == 0) args.push_back("--no-sandbox");
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) return tl::unexpected(fmt::format("Failed to start {}: {}", program, std::strerror(error)));
        return std::unique_ptr<BrowserProcess>(std::make_unique<ChromiumProcess>(pid));
    }
};

}  // namespace

std::shared_ptr<BrowserLauncher> make_system_browser_launcher() { return std::make_shared<ChromiumLauncher>(); }

}  // namespace ostrelle::platform::shell::browser
