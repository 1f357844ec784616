// Files on Windows: CreateFileW, FlushFileBuffers and MoveFileExW with write-through.
#pragma once

#include "platform/files.h"

namespace ostrelle::platform::win32 {

class Win32Files final : public Files {
public:
    SystemResult<std::optional<FileMetadata>> metadata(const std::filesystem::path& path) override;
    SystemResult<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
    SystemStatus replace_file(const std::filesystem::path& path, std::string_view bytes) override;
};

}  // namespace ostrelle::platform::win32
