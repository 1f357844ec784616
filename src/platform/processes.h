// The system's process table, shaped as Windows has it: a snapshot of running processes, handles
// opened by process id with the rights asked for, and on a handle the executable's path,
// termination and a wait for the process to end. Implementations: sim/sim_processes (a table of
// simulated processes whose waits run on a base::Clock) and win32/win32_processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/system_error.h"

namespace ostrelle::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string exe_name;  // the executable's file name, as the snapshot gives it
};

// A process snapshot (CreateToolhelp32Snapshot); destroying it closes it.
class ProcessSnapshot {
public:
    virtual ~ProcessSnapshot() = default;
    // Process32FirstW / Process32NextW. Past the last entry: win_error::no_more_files.
    virtual SystemResult<ProcessEntry> first() = 0;
    virtual SystemResult<ProcessEntry> next() = 0;
};

// Rights for OpenProcess, combined with |.
enum ProcessAccess : std::uint32_t {
    ProcessQueryLimited = 1,  // PROCESS_QUERY_LIMITED_INFORMATION
    ProcessTerminate = 2,     // PROCESS_TERMINATE
    ProcessSynchronize = 4,   // SYNCHRONIZE
};

enum class ProcessWait { Signalled, TimedOut };

// An open process; destroying it closes the handle.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // QueryFullProcessImageNameW in the Win32 path format, as UTF-8 (unpaired surrogates become
    // U+FFFD).
    virtual SystemResult<std::string> image_path() const = 0;
    // TerminateProcess.
    virtual SystemStatus terminate(std::uint32_t exit_code) = 0;
    // WaitForSingleObject: Signalled once the process has ended. Runs on the implementation's clock.
    virtual SystemResult<ProcessWait> wait(std::chrono::milliseconds timeout) = 0;
};

class Processes {
public:
    virtual ~Processes() = default;
    virtual SystemResult<std::unique_ptr<ProcessSnapshot>> snapshot() = 0;
    // OpenProcess without handle inheritance. A process that does not exist (or has ended) fails
    // with win_error::invalid_parameter.
    virtual SystemResult<std::unique_ptr<ProcessHandle>> open(std::uint32_t pid, std::uint32_t access) = 0;
    // GetCurrentProcessId.
    virtual std::uint32_t current_process_id() const = 0;
};

}  // namespace ostrelle::platform
