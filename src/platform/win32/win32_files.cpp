/*
 * File access for the Windows build: whole-file reads, replacement through a temporary file,
 * folder creation, moves, removal and appending. replace_file writes a uniquely named sibling,
 * flushes and closes it, then swaps it into place, so readers of the target don't see half-written
 * content. Siblings left by an interrupted run are picked up by remove_stale_temporaries. Reads
 * and metadata queries report a missing file as an empty optional within a successful result, and
 * keep errors for real failures.
 */
#include "platform/win32/win32_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// The second code means that a folder along the way is missing, which for a reader is just as
// absent.
bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The temporary stays in the target's own folder, because the final rename doesn't copy between
// volumes. Process id and counter keep names apart between processes and between threads.
std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    const auto name =
        replacement_temporary_name(narrow(path.filename().wstring()), GetCurrentProcessId(), counter.fetch_add(1));
    return path.parent_path() / widen(name);
}

// Puts the written temporary file in place of `path`. ReplaceFileW keeps an existing file's
// attributes, security and streams; a new file (or anything that is not a file) is renamed over.
DWORD put_in_place(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (ReplaceFileW(path.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            return ERROR_SUCCESS;
        }
        const DWORD code = GetLastError();
        // Gone meanwhile (or, without a backup name, already moved aside by the call): the temporary
        // file is still there under its own name and is renamed instead.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_UNABLE_TO_MOVE_REPLACEMENT) return code;
    }
    // Write-through makes the call return only once the move has reached the disk.
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

class Win32AppendFile final : public AppendFile {
public:
    explicit Win32AppendFile(HANDLE handle) : handle_(handle) {}

    // One call may write less than was given, so the caller has to go on from the returned count.
    // Clamping to 1 GiB before the cast matters: a size of exactly 4 GiB would otherwise become 0.
    SystemResult<std::size_t> write(std::string_view bytes) override {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x40000000u));
        DWORD written = 0;
        if (!WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr)) return last_failure();
        return static_cast<std::size_t>(written);
    }

    std::optional<std::uint64_t> size() const override {
        LARGE_INTEGER length;
        if (!GetFileSizeEx(handle_.get(), &length)) return std::nullopt;
        return static_cast<std::uint64_t>(length.QuadPart);
    }

private:
    UniqueHandle handle_;
};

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
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    result.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return result;
}

SystemResult<std::optional<std::string>> Win32Files::read_file(const std::filesystem::path& path) {
    // Sharing everything lets others write, rename or delete the file while it is being read.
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
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    return std::optional<std::string>(std::move(bytes));
}

SystemStatus Win32Files::replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_path_for(path);
    // Takes the error code as an argument because DeleteFileW may overwrite the last error.
    const auto fail_and_remove = [&](DWORD code) -> SystemStatus {
        DeleteFileW(temporary.c_str());
        return failure(code);
    };
    UniqueHandle file(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // No removal here: CREATE_NEW also fails when the name is already taken, and that file isn't
    // ours to delete.
    if (!file) return last_failure();
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Pieces of at most 1 MiB: 2.5 MiB takes three full writes. Empty input skips the loop and
        // yields an empty file.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &n, nullptr)) {
            // Saved before closing, which may change the last error. The close has to precede the
            // deletion, as the handle was opened without delete sharing.
            const DWORD code = GetLastError();
            file.close();
            return fail_and_remove(code);
        }
        written += n;
    }
    // Flushed before the swap, so that the final name doesn't come to refer to data still waiting
    // in the cache.
    if (!FlushFileBuffers(file.get())) {
        const DWORD code = GetLastError();
        file.close();
        return fail_and_remove(code);
    }
    // The unshared handle must be gone before the file can be renamed.
    if (const DWORD code = file.close(); code != ERROR_SUCCESS) return fail_and_remove(code);
    if (const DWORD code = put_in_place(temporary, path); code != ERROR_SUCCESS) return fail_and_remove(code);
    return {};
}

// Returns how many files were really deleted. One that a writer still holds open without sharing
// fails to delete and is not counted.
std::size_t Win32Files::remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string file_name = narrow(path.filename().wstring());
    // The wildcard is only a coarse filter, for example "a.txt.*.tmp"; is_replacement_temporary
    // has the final say on each name.
    const std::filesystem::path pattern = path.parent_path() / (path.filename().wstring() + L".*.tmp");
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    // Names are gathered first and deleted after the search is closed, so the folder doesn't
    // change during the listing.
    std::vector<std::wstring> stale;
    do {
        // In a do-while loop, continue still evaluates the condition, so the search moves on to
        // the next entry.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (is_replacement_temporary(narrow(found.cFileName), file_name)) stale.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::size_t removed = 0;
    for (const auto& name : stale) {
        if (DeleteFileW((path.parent_path() / name).c_str())) ++removed;
    }
    return removed;
}

SystemStatus Win32Files::create_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return failure(ERROR_ALREADY_EXISTS);  // a file where the folder should be
    }
    // Parents are made first: for a\b\c the recursion goes up until it meets an existing folder,
    // then creates downwards. It also ends at a relative path's first part, whose parent is empty,
    // and at a root, which is its own parent.
    if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto made = create_directories(parent); !made) return made;
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
        const DWORD code = GetLastError();
        const DWORD now = GetFileAttributesW(dir.c_str());
        // A trailing separator leads here too: for "a\b\" the parent step has already made a\b.
        if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {};  // made by someone else meanwhile
        }
        return failure(code);
    }
    return {};
}

// Unlike read_file and metadata, a missing file is an error here.
SystemStatus Win32Files::remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return last_failure();
    return {};
}

SystemStatus Win32Files::move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without the copy flag, a move to another volume fails rather than turning into a copy and
    // delete.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_failure();
    return {};
}

// Creates the file if needed and keeps existing content. With append access alone, each write
// lands at the current end of the file, even if another handle has extended it meanwhile.
SystemResult<std::unique_ptr<AppendFile>> Win32Files::open_append(const std::filesystem::path& path) {
    // Shared for reading, writing and deleting, so that a viewer holding the log open does not stop
    // its rotation.
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_failure();
    return std::unique_ptr<AppendFile>(std::make_unique<Win32AppendFile>(handle));
}

}  // namespace ostrelle::platform::win32
