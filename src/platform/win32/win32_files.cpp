#include "platform/win32/win32_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    auto name = path.filename().wstring();
    name += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) + L".tmp";
    return path.parent_path() / name;
}

}  // namespace

SystemResult<std::optional<FileMetadata>> Win32Files::metadata(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = GetLastError();
        if (is_not_found(code)) return std::optional<FileMetadata>{};
        return failure(code);
    }
    FileMetadata result;
    result.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                  : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? FileKind::Other
                                                                          : FileKind::File;
    result.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return result;
}

SystemResult<std::optional<std::string>> Win32Files::read_file(const std::filesystem::path& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = GetLastError();
        if (is_not_found(code)) return std::optional<std::string>{};
        return failure(code);
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_failure();
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    return std::optional<std::string>(std::move(bytes));
}

SystemStatus Win32Files::replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_path_for(path);
    const auto fail_and_remove = [&](DWORD code) -> SystemStatus {
        DeleteFileW(temporary.c_str());
        return failure(code);
    };
    UniqueHandle file(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return last_failure();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &n, nullptr)) {
            const DWORD code = GetLastError();
            file.close();
            return fail_and_remove(code);
        }
        written += n;
    }
    if (!FlushFileBuffers(file.get())) {
        const DWORD code = GetLastError();
        file.close();
        return fail_and_remove(code);
    }
    if (const DWORD code = file.close(); code != ERROR_SUCCESS) return fail_and_remove(code);
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail_and_remove(GetLastError());
    }
    return {};
}

}  // namespace ostrelle::platform::win32
