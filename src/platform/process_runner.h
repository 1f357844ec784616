// Running another program to its end and collecting what it printed. Implemented in
// sim/sim_process_runner.cpp (scripted programs, or real executables under the machine's root run
// on the Linux host) and win32/win32_process_runner.cpp (CreateProcessW).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/system_error.h"

namespace ostrelle::platform {

struct ProcessOutput {
    // The process's exit code as a signed 32-bit value (Windows' DWORD reinterpreted; on the Linux
    // host a process ended by a signal reads as 128 plus the signal's number).
    std::int32_t exit_code = 0;
    std::string standard_output;  // the bytes as written
    std::string standard_error;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Starts `program` (a path, never looked up or handed to a shell) with `arguments`, each of
    // which reaches the program as it is. The caller's environment and current folder are
    // inherited; standard input is the null device; standard output and standard error are pipes
    // read together to their end, so a program that fills one while the other is quiet never
    // stalls. Waits, without a time-out, until the program has exited and both pipes are closed.
    // The error says why the program could not be started or waited for.
    virtual SystemResult<ProcessOutput> run(const std::filesystem::path& program,
                                            std::span<const std::string> arguments) = 0;
};

}  // namespace ostrelle::platform
