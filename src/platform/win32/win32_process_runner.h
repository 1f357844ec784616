// Programs run with CreateProcessW: the path as the application name and a quoted command line,
// exactly the three standard handles inherited, both output pipes drained together.
#pragma once

#include "platform/process_runner.h"

namespace ostrelle::platform::win32 {

class Win32ProcessRunner final : public ProcessRunner {
public:
    SystemResult<ProcessOutput> run(const std::filesystem::path& program,
                                    std::span<const std::string> arguments) override;
};

}  // namespace ostrelle::platform::win32
