// The executable's path and the user's known folders, as Windows gives them.
#pragma once

// The shell headers rely on the types of windows.h.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <string>

#include "platform/paths.h"

namespace ostrelle::testing {

class Win32TestPaths final : public platform::Paths {
public:
    platform::SystemResult<std::filesystem::path> executable_path() const override {
        // 32768 characters hold the longest path Windows supports. The returned length excludes
        // the terminating null, so the resize leaves just the path.
        std::wstring buffer(32768, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return platform::system_failure(GetLastError());
        buffer.resize(length);
        return std::filesystem::path(buffer);
    }

    platform::SystemResult<std::filesystem::path> known_folder(platform::KnownFolder folder) const override {
        // Only the roaming folder is provided; a request for another one fails as not found.
        if (folder != platform::KnownFolder::RoamingAppData) return platform::system_failure(ERROR_FILE_NOT_FOUND);
        PWSTR path = nullptr;
        const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
        if (FAILED(hr)) {
            // The shell requires the pointer to be freed after a failure too, and CoTaskMemFree
            // accepts null.
            CoTaskMemFree(path);
            return platform::system_failure(static_cast<std::uint32_t>(hr));
        }
        // The path is copied before the shell's buffer is freed.
        std::filesystem::path result(path);
        CoTaskMemFree(path);
        return result;
    }
};

// In C++20 u8string() yields char8_t, which does not convert to std::string; copying the elements
// keeps the UTF-8 bytes unchanged.
inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace ostrelle::testing
