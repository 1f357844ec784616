// A program run in the background for tests that kill it at an unknown moment. Started through
// the shell, which stays its parent and records how it ended. Linux-only tests use it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrelle::testing {

class ChildProcess {
public:
    // Starts `program` with `args`; throws std::runtime_error when it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the program if it still runs and waits for its end.
    ~ChildProcess();

    // Sends SIGKILL.
    void kill();
    // Waits for the end; the shell's exit status of the program (128 + N when signal N ended it).
    int wait();

private:
    std::filesystem::path folder_;
    long pid_ = 0;
    std::optional<int> status_;
};

}  // namespace ostrelle::testing
