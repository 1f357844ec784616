// A real program of the Linux host left running while the caller watches it: started with extra
// environment variables and its output in a file, asked to end with a termination signal, waited
// for. For programs that measure another program from outside.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.h"

namespace ostrelle::platform::sim {

class HostChild {
public:
    // `environment` is added to (and overrides) this process's own; standard output and error go
    // to `output`, standard input is /dev/null.
    static SystemResult<HostChild> start(const std::filesystem::path& program, std::span<const std::string> arguments,
                                         const std::vector<std::pair<std::string, std::string>>& environment,
                                         const std::filesystem::path& output);

    HostChild(HostChild&& other) noexcept;
    HostChild& operator=(HostChild&&) = delete;
    HostChild(const HostChild&) = delete;
    // A child still running is killed and waited for.
    ~HostChild();

    int id() const { return pid_; }
    // False once the program has ended (it is then waited for).
    bool running();
    // SIGTERM: the request that Ctrl+C and a system shutdown make.
    SystemStatus request_termination();
    // The exit code, or 128 + the signal that ended it.
    SystemResult<int> wait();

private:
    explicit HostChild(int pid) : pid_(pid) {}
    int pid_ = -1;
    bool ended_ = false;
    int code_ = 0;
};

}  // namespace ostrelle::platform::sim
