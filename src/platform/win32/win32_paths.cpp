#include "platform/win32/win32_paths.h"

// The shell headers build on windows.h, which must come first.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <string>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// The longest path the system can hand out, with the "\\?\" prefix.
constexpr DWORD kLongestPath = 32768;

const KNOWNFOLDERID& folder_id(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            return FOLDERID_RoamingAppData;
        case KnownFolder::LocalAppData:
            return FOLDERID_LocalAppData;
        case KnownFolder::ProgramData:
            return FOLDERID_ProgramData;
        case KnownFolder::ProgramFiles:
            return FOLDERID_ProgramFiles;
        case KnownFolder::Windows:
            return FOLDERID_Windows;
    }
    return FOLDERID_RoamingAppData;
}

}  // namespace

SystemResult<std::filesystem::path> Win32Paths::executable_path() const {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return last_failure();
        // A path that fills the buffer may have been cut short.
        if (length < size) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (size >= kLongestPath) return failure(ERROR_INSUFFICIENT_BUFFER);
        buffer.assign(std::min<DWORD>(size * 2, kLongestPath), L'\0');
    }
}

SystemResult<std::filesystem::path> Win32Paths::known_folder(KnownFolder folder) const {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(folder_id(folder), KF_FLAG_DEFAULT, nullptr, &raw);
    std::filesystem::path path;
    if (SUCCEEDED(hr) && raw != nullptr) path = std::filesystem::path(std::wstring(raw));
    // The system allocates even on some failures; freeing null is allowed.
    CoTaskMemFree(raw);
    if (FAILED(hr)) return failure(static_cast<DWORD>(hr));
    return path;
}

}  // namespace ostrelle::platform::win32
