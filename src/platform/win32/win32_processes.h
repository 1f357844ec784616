// The system's process table (Toolhelp snapshots, OpenProcess and friends).
#pragma once

#include "platform/processes.h"

namespace ostrelle::platform::win32 {

class Win32Processes final : public Processes {
public:
    SystemResult<std::unique_ptr<ProcessSnapshot>> snapshot() override;
    SystemResult<std::unique_ptr<ProcessHandle>> open(std::uint32_t pid, std::uint32_t access) override;
    std::uint32_t current_process_id() const override;
};

}  // namespace ostrelle::platform::win32
