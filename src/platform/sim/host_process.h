// Running a real program of the Linux host: posix_spawn with pipes that close on exec (so no
// other child inherits them), standard input from /dev/null, and both pipes polled to their end.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "platform/process_runner.h"

namespace ostrelle::platform::sim {

// Failures carry the Windows code for the host's errno (errors::host_error) with the host's text.
SystemResult<ProcessOutput> run_host_process(const std::filesystem::path& program,
                                             std::span<const std::string> arguments);

}  // namespace ostrelle::platform::sim
