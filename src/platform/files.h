// Whole-file reads and crash-safe replacement of small files (settings and their backups).
// Implemented in sim/sim_files.cpp (real files on Linux, with injectable faults for tests) and
// win32/win32_files.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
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
    // or the new content: a temporary file beside it is written, flushed to disk and renamed over
    // `path`. The temporary file is removed when any step fails.
    virtual SystemStatus replace_file(const std::filesystem::path& path, std::string_view bytes) = 0;
};

// The machine's file system as this build sees it.
Files& system_files();

}  // namespace ostrelle::platform
