// Starting a downloaded installer: its bytes are written to a new file in a fresh per-user
// temporary folder, which is created exclusively under a random name and never reused, and that
// file is started. Implementations: sim/sim_installer (records the file and the start in the
// simulated machine) and win32/win32_installer (GetTempPathW, CreateDirectoryW, CreateFileW with
// CREATE_NEW, ShellExecuteExW).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/system_error.h"

namespace ostrelle::platform {

class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;

    // Writes exactly `bytes` to `file_name` in a new folder and starts it; returns the file's path.
    // `file_name` is a plain name chosen by the program, never a path.
    virtual SystemResult<std::filesystem::path> launch(std::span<const std::uint8_t> bytes,
                                                       std::string_view file_name) = 0;
};

}  // namespace ostrelle::platform
