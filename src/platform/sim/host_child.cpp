/*
 * Starts a host program with its output sent to a file, then tracks that one process by pid_,
 * ended_ and code_. Both running and wait can reap the child through waitpid and store its exit
 * code. After that ended_ keeps the methods from using the process id again, because the system
 * may give it to another process. The destructor kills and reaps a child that has not been seen to
 * end.
 */
#include "platform/sim/host_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/win_errors.h"

extern char** environ;

namespace ostrelle::platform::sim {

namespace {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell convention: a child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace

SystemResult<HostChild> HostChild::start(const std::filesystem::path& program, std::span<const std::string> arguments,
                                         const std::vector<std::pair<std::string, std::string>>& environment,
                                         const std::filesystem::path& output) {
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : environment) {
            // The equals sign is part of the test, so overriding PATH drops PATH=/bin but keeps
            // PATHEXT=x.
            replaced = replaced || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
        }
        if (!replaced) variables.emplace_back(text);
    }
    std::vector<char*> envp;
    // These pointers reach into the strings of `variables`, which must not grow or change from
    // here until the spawn is done.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string path = program.string();
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return system_failure(errors::host_error(e));
    const std::string out = output.string();
    int e = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sends standard error where standard output goes, so it must come after descriptor 1 is
    // opened.
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    if (e == 0) e = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return system_failure(errors::host_error(e));
    return HostChild(pid);
}

HostChild::HostChild(HostChild&& other) noexcept : pid_(other.pid_), ended_(other.ended_), code_(other.code_) {
    // Leaves the source without a child, so its destructor neither kills nor reaps.
    other.pid_ = -1;
}

HostChild::~HostChild() {
    if (pid_ < 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

bool HostChild::running() {
    if (ended_) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, waitpid returns 0 while the child still runs, which leaves ended_ false.
    if (got == pid_) {
        ended_ = true;
        code_ = exit_code_of(status);
    }
    return !ended_;
}

SystemStatus HostChild::request_termination() {
    if (ended_) return {};
    if (::kill(pid_, SIGTERM) != 0) return system_failure(errors::host_error(errno));
    return {};
}

SystemResult<int> HostChild::wait() {
    if (ended_) return code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        // A signal handler can interrupt the wait with EINTR, and the loop then waits again.
        if (errno != EINTR) return system_failure(errors::host_error(errno));
    }
    ended_ = true;
    code_ = exit_code_of(status);
    return code_;
}

}  // namespace ostrelle::platform::sim
