/*
 * Runs a host program to its end and hands back what it printed along with its exit code. The
 * pipes are made first, the child is started with them as its standard output and error, and this
 * process then gives up its own write ends. drain collects the text before wait_for_exit reaps the
 * child, since a child facing a full pipe would block and could not exit. Fd and FileActions
 * release what they hold on the early returns too.
 */
#include "platform/sim/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/sim/win_errors.h"

extern char** environ;

namespace ostrelle::platform::sim {

namespace {

// Owns one file descriptor and closes it when it goes; -1 means none. Moving leaves the source at
// -1, so the descriptor is closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

SystemResult<Pipe> make_pipe() {
    int fds[2];
    // The flag is set in the same call that makes the pipe, so a child started by another thread
    // in between cannot inherit either end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return system_failure(errors::host_error(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Reads both pipes until each has reached its end, whichever is written first.
SystemStatus drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    std::array<char, 65536> chunk{};
    Fd* fds[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd polled[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
        if (::poll(polled, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            return system_failure(errors::host_error(errno));
        }
        for (int j = 0; j < count; ++j) {
            // A child that closes its end without writing shows up as POLLHUP rather than POLLIN,
            // so any event leads to a read, which then reports the end as 0.
            if (polled[j].revents == 0) continue;
            const int i = which[j];
            const ssize_t got = ::read(fds[i]->get(), chunk.data(), chunk.size());
            if (got > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
            } else if (got == 0) {
                // A slot at -1 is left out of the next poll, and the loop ends once both are
                // there.
                fds[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return system_failure(errors::host_error(errno));
            }
        }
    }
    return {};
}

// A normal exit gives the program's own code and a signal gives 128 plus its number, so SIGKILL
// (9) comes back as 137. An interrupted wait is simply started again.
SystemResult<int> wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return system_failure(errors::host_error(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace

SystemResult<ProcessOutput> run_host_process(const std::filesystem::path& program,
                                             std::span<const std::string> arguments) {
    auto out = make_pipe();
    if (!out) return system_failure(out.error());
    auto err = make_pipe();
    if (!err) return system_failure(err.error());

    FileActions actions;
    if (!actions.ok()) return system_failure(errors::host_error(ENOMEM));
    // dup2 leaves the copies without close-on-exec; the originals close when the program starts.
    if (int e = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0); e != 0) {
        return system_failure(errors::host_error(e));
    }
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1); e != 0) {
        return system_failure(errors::host_error(e));
    }
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2); e != 0) {
        return system_failure(errors::host_error(e));
    }

    const std::string path = program.string();
    std::vector<char*> argv;
    // These pointers reach into path and arguments, which must stay unchanged until posix_spawn
    // has returned; the list ends with a null pointer.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int e = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ); e != 0) {
        return system_failure(errors::host_error(e));
    }
    // Only the child may hold the write ends now, so reading ends when it has closed them.
    out->write.reset();
    err->write.reset();

    ProcessOutput output;
    const auto drained = drain(out->read, err->read, output.standard_output, output.standard_error);
    // Closing the read ends before waiting matters when drain failed: a child still writing then
    // gets SIGPIPE or an error instead of blocking on a full pipe while it is waited for. The
    // child is reaped before either error is returned, so no zombie stays behind.
    out->read.reset();
    err->read.reset();
    auto code = wait_for_exit(pid);
    if (!drained) return system_failure(drained.error());
    if (!code) return system_failure(code.error());
    output.exit_code = *code;
    return output;
}

}  // namespace ostrelle::platform::sim
