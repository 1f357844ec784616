// Processes with captured output, and the console corvane reports on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

struct CapturedRun {
    std::uint32_t exit_code = 0;
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, as bytes
};

class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // CreateProcessW(program, command line) with CREATE_NO_WINDOW, `directory` as the working
    // directory, the inherited environment, standard input on the null device and both outputs on
    // pipes that are read to their end together; then the wait without a limit and the exit code.
    virtual OsResult<CapturedRun> run_captured(std::u16string_view program, std::u16string_view command_line,
                                               std::u16string_view directory) = 0;
};

// The process's command line and standard streams.
class Console {
public:
    virtual ~Console() = default;
    // GetCommandLineW.
    virtual std::u16string command_line() = 0;
    // The whole text on standard output: through WriteConsoleW when it is a console, else as UTF-8
    // bytes; then flushed.
    virtual OsStatus write_out(std::string_view utf8) = 0;
    // The same on standard error (its own failure is not reported).
    virtual void write_err(std::string_view utf8) = 0;
};

}  // namespace ostrelle::setup
