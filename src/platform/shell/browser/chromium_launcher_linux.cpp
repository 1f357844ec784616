// Linux: Debian's Chromium in app mode (OSTRELLE_CHROMIUM names another binary). A browser window
// has no handle the program can reach here, so hiding closes it. The browser's own output goes to
// `browser.log` in its profile; a browser that fails shows its last lines on standard error.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shell/browser/browser_launcher.h"

// Starts one Chromium process per launch and returns an object that can poll and end it but not
// move or title its window. launch() prepares the profile directory, arguments and log, then
// spawns the browser in a process group of its own. running() polls the process and reports a bad
// end; terminate() signals the group without waiting for it and puts the pid on g_to_reap. That
// list is shared by the launched browsers under g_reap_mutex, and later launches and terminations
// collect what has ended since.
extern char** environ;

namespace ostrelle::platform::shell::browser {

namespace {

// Ended browsers not yet reaped; collected whenever a browser starts or ends.
std::mutex g_reap_mutex;
// The kernel does not reuse a child's pid before waitpid has collected it, so an entry cannot come
// to mean another process.
std::vector<pid_t> g_to_reap;

void reap_ended() {
    std::lock_guard lock(g_reap_mutex);
    // With WNOHANG, 0 means still running, so the entry waits for the next call. The pid means
    // collected now and -1 that there is nothing to wait for; both drop the entry.
    std::erase_if(g_to_reap, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// The last lines of a browser's log, where it says why it failed.
std::string log_tail(const std::filesystem::path& log) {
    // A log that cannot be opened gives no lines, so the result is an empty string.
    std::ifstream in(log);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        lines.push_back(std::move(line));
        if (lines.size() > 8) lines.pop_front();
    }
    std::string tail;
    for (const auto& line : lines) tail += "  " + line + "\n";
    return tail;
}

class ChromiumProcess final : public BrowserProcess {
public:
    ChromiumProcess(pid_t pid, std::string label, std::filesystem::path log)
        : pid_(pid), label_(std::move(label)), log_(std::move(log)) {}
    ~ChromiumProcess() override { terminate(); }

    bool running() override {
        // -1 marks an ended browser. It must not reach waitpid, where -1 means any child and could
        // collect one listed in g_to_reap.
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        // waitpid has collected the child, so its pid may be reused; a later terminate() must not
        // signal that group.
        pid_ = -1;
        // Ended by itself, not by the program: a person sees why rather than a missing window.
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            const std::string how = WIFEXITED(status) ? fmt::format("exit code {}", WEXITSTATUS(status))
                                                      : fmt::format("signal {}", WTERMSIG(status));
            std::fprintf(stderr, "ostrelle: the browser of the %s window ended (%s); its output (%s):\n%s", label_.c_str(),
                         how.c_str(), log_.c_str(), log_tail(log_).c_str());
        }
        return false;
    }
    void terminate() override {
        if (pid_ <= 0) return;
        // The whole group: Chromium's helper processes go with it.
        kill(-pid_, SIGTERM);
        {
            // The inner scope releases the mutex before reap_ended() locks it again; std::mutex is
            // not recursive.
            std::lock_guard lock(g_reap_mutex);
            g_to_reap.push_back(pid_);
        }
        // From here running() returns false without a report, and the destructor's second
        // terminate() does nothing.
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
    std::string label_;
    std::filesystem::path log_;
};

class ChromiumLauncher final : public BrowserLauncher {
public:
    ShellResult<std::unique_ptr<BrowserProcess>> launch(const BrowserLaunch& launch) override {
        reap_ended();
        std::error_code ec;
        std::filesystem::create_directories(launch.profile, ec);
        if (ec) return tl::unexpected(fmt::format("Failed to create the browser profile {}: {}", launch.profile.string(), ec.message()));

        const char* configured = std::getenv("OSTRELLE_CHROMIUM");
        // An empty variable counts as unset. posix_spawn does not search PATH, so the value has to
        // be a path to the binary.
        const std::string program = configured && *configured ? configured : "/usr/bin/chromium";
        std::vector<std::string> args{program,
                                      "--app=" + launch.url,
                                      "--user-data-dir=" + launch.profile.string(),
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-background-networking",
                                      fmt::format("--window-size={},{}", launch.width, launch.height)};
        if (launch.position) args.push_back(fmt::format("--window-position={},{}", launch.position->x, launch.position->y));
        // Chromium refuses to run as root with its sandbox.
        if (geteuid() == 0) {
            args.push_back("--no-sandbox");
            static std::once_flag said;
            std::call_once(said, [] {
                std::fprintf(stderr, "ostrelle: running as root, so the browser windows start without Chromium's sandbox\n");
            });
        }
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
        // returns.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        const std::filesystem::path log = launch.profile / "browser.log";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // O_TRUNC empties the log at each start, so log_tail() shows lines of this run.
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions run in the order added: standard output is already the log here, and sharing
        // its file offset keeps the two streams from overwriting each other.
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes a new group whose id is the child's pid, which is what lets terminate()
        // signal -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
        // posix_spawn returns the error number itself, so strerror gets that value and not errno.
        if (error != 0) {
            std::string failed = fmt::format("Failed to start {}: {}", program, std::strerror(error));
            std::fprintf(stderr, "ostrelle: the %s window: %s\n", launch.label.c_str(), failed.c_str());
            return tl::unexpected(std::move(failed));
        }
        return std::unique_ptr<BrowserProcess>(std::make_unique<ChromiumProcess>(pid, launch.label, log));
    }
};

}  // namespace

std::shared_ptr<BrowserLauncher> make_system_browser_launcher() { return std::make_shared<ChromiumLauncher>(); }

}  // namespace ostrelle::platform::shell::browser
