// Files on Windows: CreateFileW, FlushFileBuffers, ReplaceFileW (MoveFileExW for a new file), and
// the append-only log file shared for reading, writing and deleting.
#pragma once

#include "platform/files.h"

namespace ostrelle::platform::win32 {

class Win32Files final : public Files {
public:
    SystemResult<std::optional<FileMetadata>> metadata(const std::filesystem::path& path) override;
    SystemResult<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
    SystemStatus replace_file(const std::filesystem::path& path, std::string_view bytes) override;
    std::size_t remove_stale_temporaries(const std::filesystem::path& path) override;
    SystemStatus create_directories(const std::filesystem::path& dir) override;
    SystemStatus remove_file(const std::filesystem::path& path) override;
    SystemStatus move_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    SystemResult<std::unique_ptr<AppendFile>> open_append(const std::filesystem::path& path) override;
};

}  // namespace ostrelle::platform::win32
