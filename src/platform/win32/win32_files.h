// Files on Windows: CreateFileW, FlushFileBuffers and MoveFileExW with write-through.
#pragma once

#include "platform/files.h"

namespace ostrelle::platform::win32 {

class Win32Files final : public Files {
public:
    base::Result<std::optional<FileMetadata>> metadata(const std::filesystem::path& path) override;
    base::Result<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
    base::Status replace_file(const std::filesystem::path& path, std::string_view bytes) override;
};

}  // namespace ostrelle::platform::win32
