// The files the program keeps: whole-file reads and crash-safe replacement of small files (settings
// and their backups), and the append-only log with its rotation. Implemented in sim/sim_files.cpp
// (real files on Linux, with injectable faults for tests) and win32/win32_files.cpp.
//
// Every failure is a SystemError; `not_found()` tells a missing path (file or folder) from the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace ostrelle::platform {

enum class FileKind { File, Directory, Other };

struct FileMetadata {
    FileKind kind = FileKind::File;
    std::uint64_t size = 0;
};

// A file open for appending. Closing is destruction.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // One write of at most `bytes.size()` bytes at the end of the file; returns how many the system
    // took, which may be fewer.
    virtual SystemResult<std::size_t> write(std::string_view bytes) = 0;
    // The file's length now, or nothing when it cannot be read.
    virtual std::optional<std::uint64_t> size() const = 0;
};

class Files {
public:
    virtual ~Files() = default;

    // The path's attributes; nullopt when the path does not exist. Any other failure (access
    // denied, a broken volume) is an error, so that callers never mistake it for absence.
    virtual SystemResult<std::optional<FileMetadata>> metadata(const std::filesystem::path& path) = 0;

    // The file's bytes; nullopt when it does not exist, an error for any other failure (a folder of
    // that name included).
    virtual SystemResult<std::optional<std::string>> read_file(const std::filesystem::path& path) = 0;

    // Replaces the file's content with `bytes` so that a crash at any moment leaves either the old
    // or the new content: a temporary file beside it ("<name>.<process id>-<n>.tmp") is written,
    // flushed to disk and put in place of `path`. An existing file keeps its attributes and, on
    // Windows, its security. The temporary file is removed when any step fails.
    virtual SystemStatus replace_file(const std::filesystem::path& path, std::string_view bytes) = 0;

    // Removes the temporary files that replace_file(path) leaves behind when the process ends in
    // the middle of it. Only for a moment when no replacement of `path` can be running; files that
    // cannot be removed are left. Returns how many were removed.
    virtual std::size_t remove_stale_temporaries(const std::filesystem::path& path) = 0;

    // Creates the folder and every missing parent; a folder already there is success.
    virtual SystemStatus create_directories(const std::filesystem::path& dir) = 0;

    // Deletes a file; a missing one fails with `not_found()`.
    virtual SystemStatus remove_file(const std::filesystem::path& path) = 0;

    // Renames `from` to `to` in the same folder, replacing a file already at `to`; a missing `from`
    // fails with `not_found()`. Fails while another program holds `from` open without delete
    // sharing (Windows), as it does for remove_file.
    virtual SystemStatus move_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

    // Opens the file for appending, creating it when missing. Other programs may read, write,
    // rename and delete it while it is open.
    virtual SystemResult<std::unique_ptr<AppendFile>> open_append(const std::filesystem::path& path) = 0;
};

// The name replace_file gives its temporary file for `file_name`, and whether `name` is one.
std::string replacement_temporary_name(std::string_view file_name, std::uint64_t process_id, std::uint64_t counter);
bool is_replacement_temporary(std::string_view name, std::string_view file_name);

}  // namespace ostrelle::platform
