// Raw POSIX moves for tests of the Linux build that play a hostile or broken neighbour: a process
// out of file descriptors, a peer of the single-instance lock's name that misbehaves, a process of
// another user. Header only; nothing in the program uses it.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrelle::platform::sim::probe {

// While it lives no new file descriptor can be made in this process (the soft limit is lowered to
// the lowest free descriptor); the limit comes back when it goes.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowest_free = ::dup(0);
        if (lowest_free < 0) return;
        ::close(lowest_free);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorsExhausted() { restore(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool active() const { return active_; }
    void restore() {
        if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        active_ = false;
    }

private:
    rlimit saved_{};
    bool active_ = false;
};

// The single-instance lock's abstract socket name for `key`.
inline sockaddr_un instance_name(const std::string& key, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "ostrelle-instance-" + key;
    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// A connection to the name, or -1.
inline int connect_name(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

inline void close_fd(int fd) { ::close(fd); }

// Binds and listens on the name without ever answering; -1 when the name is taken.
inline int squat_name(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool running_as_root() { return ::geteuid() == 0; }

constexpr uid_t kNobody = 65534;

// In a child process as user and group nobody: connects to the name, sends `message`, ends its
// side and waits for the answer. 1 when answered, 0 when closed without one, -1 when it could not
// connect. Everything is prepared before the fork: the child only makes system calls.
inline int hand_over_as_nobody(const sockaddr_un& address, socklen_t length, const std::string& message) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        const int fd = connect_name(address, length);
        if (fd < 0) ::_exit(3);
        // A holder that refuses may close before the message is all sent.
        if (!send_all(fd, message)) ::_exit(0);
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
    }
    if (child < 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
    return WEXITSTATUS(status);
}

// A child process as user nobody that holds the name and answers every launch as the program
// would; ended when this goes.
class SquatterAsNobody {
public:
    SquatterAsNobody(const sockaddr_un& address, socklen_t length) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
            const int fd = squat_name(address, length);
            if (fd < 0) ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0) ::_exit(0);
                char buffer[4096];
                while (::read(peer, buffer, sizeof buffer) > 0) {
                }
                (void)!::write(peer, "1", 1);
                ::close(peer);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~SquatterAsNobody() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    SquatterAsNobody(const SquatterAsNobody&) = delete;
    SquatterAsNobody& operator=(const SquatterAsNobody&) = delete;

    bool listening() const { return listening_; }

private:
    pid_t child_ = -1;
    bool listening_ = false;
};

}  // namespace ostrelle::platform::sim::probe
