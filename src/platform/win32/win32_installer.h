// Installers on Windows: a fresh folder under the user's temporary folder (GetTempPathW,
// CreateDirectoryW under a random name), the file created with CREATE_NEW and flushed, then held
// open with read sharing only and checked against the bytes until ShellExecuteExW has started it.
#pragma once

#include <functional>
#include <string>

#include "platform/installer.h"

namespace ostrelle::platform::win32 {

class Win32Installer final : public InstallerLauncher {
public:
    // Starts the installer at `path` (ShellExecuteExW unless a test puts its own); returns false with
    // the thread's last error set.
    using Start = std::function<bool(const std::wstring& path, const std::wstring& folder)>;

    Win32Installer();
    explicit Win32Installer(Start start) : start_(std::move(start)) {}

    SystemResult<std::filesystem::path> launch(std::span<const std::uint8_t> bytes, std::string_view file_name) override;

private:
    Start start_;
};

}  // namespace ostrelle::platform::win32
