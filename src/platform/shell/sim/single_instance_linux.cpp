// The single-instance lock of the Linux build: an abstract UNIX socket (it vanishes with its
// process, so no stale lock outlives a crash).
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/shell/single_instance.h"
#include "platform/thread.h"

namespace ostrelle::platform::shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
// A peer that sends part of a message and never closes must not hold up later launches.
constexpr timeval kPeerReadTimeout{1, 0};
// How long a later launch waits for the first instance to say it took the launch.
constexpr timeval kAnswerTimeout{5, 0};
// The first instance's answer once it took a launch.
constexpr char kTaken = '1';

// The abstract namespace lets any local process bind or connect: only a process of this user may
// hand a launch over, or take one.
std::optional<ucred> peer_of(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials;
}

ShellResult<sockaddr_un> address_for(const std::string& key, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "ostrelle-instance-" + key;
    if (name.size() + 1 > sizeof(address.sun_path)) {
        return tl::unexpected(std::string("single-instance key too long"));
    }
    address.sun_path[0] = '\0';  // abstract namespace
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class SocketInstance final : public SingleInstance {
public:
    SocketInstance(int fd, SecondaryLaunchFn on_secondary)
        : fd_(fd), on_secondary_(std::move(on_secondary)) {}
    ~SocketInstance() override { release(); }

    ShellStatus start() {
        auto thread = platform::spawn_thread("single-instance", [this] { serve(); });
        if (!thread) return tl::unexpected(std::string("failed to spawn the single-instance thread"));
        thread_ = std::move(*thread);
        return {};
    }

    void release() override {
        if (released_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
        if (thread_.joinable()) (void)thread_.join();
        ::close(fd_);
    }

private:
    void serve() {
        while (!released_) {
            int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            const auto credentials = peer_of(peer);
            if (!credentials || credentials->uid != ::geteuid() ||
                ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &kPeerReadTimeout, sizeof kPeerReadTimeout) != 0) {
                ::close(peer);
                continue;
            }
            std::string message;
            bool whole = false;
            char buffer[4096];
            for (;;) {
                ssize_t got = ::read(peer, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                whole = got == 0;  // the peer's end; an error or the time-out leaves the message cut
                if (got <= 0) break;
                message.append(buffer, static_cast<std::size_t>(got));
                if (message.size() > kMaxMessage) break;
            }
            auto launch = whole && message.size() <= kMaxMessage ? decode_launch(message)
                                                                 : ShellResult<LaunchInfo>(tl::unexpected(std::string()));
            if (launch) (void)::send(peer, &kTaken, 1, MSG_NOSIGNAL);
            ::close(peer);
            if (launch && on_secondary_) on_secondary_(std::move(*launch));
        }
    }

    int fd_;
    SecondaryLaunchFn on_secondary_;
    std::atomic<bool> released_{false};
    platform::JoinHandle thread_;
};

enum class HandOver { Taken, Gone, Refused };

struct HandOverResult {
    HandOver outcome;
    std::string error;
};

HandOverResult hand_over(const sockaddr_un& address, socklen_t length, const LaunchInfo& launch) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {HandOver::Refused, errno_text("socket")};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // The name's holder let go meanwhile (a restart): the caller tries to take it.
        auto error = errno_text("connecting to the running instance");
        ::close(fd);
        return {HandOver::Gone, error};
    }
    const auto holder = peer_of(fd);
    if (!holder || holder->uid != ::geteuid()) {
        ::close(fd);
        return {HandOver::Refused,
                holder ? fmt::format("the single-instance name is held by process {} of another user (uid {})",
                                     holder->pid, holder->uid)
                       : errno_text("reading the running instance's credentials")};
    }
    auto message = encode_launch(launch);
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t put = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            auto error = errno_text("handing the launch over");
            ::close(fd);
            return {HandOver::Refused, error};
        }
        sent += static_cast<std::size_t>(put);
    }
    // The holder answers once it took the launch; a process that only squats the name never does.
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    ssize_t got = -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout) == 0) {
        do {
            got = ::recv(fd, &answer, 1, 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got == 1 && answer == kTaken) return {HandOver::Taken, {}};
    return {HandOver::Refused,
            fmt::format("the single-instance name is held by process {}, which did not take the launch", holder->pid)};
}

}  // namespace

ShellResult<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::string& key,
                                                                     const LaunchInfo& launch,
                                                                     SecondaryLaunchFn on_secondary) {
    socklen_t length = 0;
    auto address = address_for(key, length);
    if (!address) return tl::unexpected(address.error());
    // The running instance may be releasing its lock for a restart: try a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return tl::unexpected(errno_text("socket"));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), length) == 0) {
            if (::listen(fd, 8) != 0) {
                auto error = errno_text("listen");
                ::close(fd);
                return tl::unexpected(error);
            }
            auto instance = std::make_unique<SocketInstance>(fd, std::move(on_secondary));
            if (auto started = instance->start(); !started) return tl::unexpected(started.error());
            return std::unique_ptr<SingleInstance>(std::move(instance));
        }
        int bind_error = errno;
        ::close(fd);
        if (bind_error != EADDRINUSE) {
            errno = bind_error;
            return tl::unexpected(errno_text("bind"));
        }
        auto handed = hand_over(*address, length, launch);
        if (handed.outcome == HandOver::Taken) return std::unique_ptr<SingleInstance>();
        if (handed.outcome == HandOver::Refused) return tl::unexpected(std::move(handed.error));
    }
    return tl::unexpected(std::string("the running instance neither took the launch nor let go"));
}

}  // namespace ostrelle::platform::shell
