// Installers on Windows: a fresh folder under the user's temporary folder (GetTempPathW,
// CreateDirectoryW under a random name), the file created with CREATE_NEW, flushed, closed and
// started with ShellExecuteExW.
#pragma once

#include "platform/installer.h"

namespace ostrelle::platform::win32 {

class Win32Installer final : public InstallerLauncher {
public:
    SystemResult<std::filesystem::path> launch(std::span<const std::uint8_t> bytes, std::string_view file_name) override;
};

}  // namespace ostrelle::platform::win32
