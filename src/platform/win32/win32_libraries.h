// Dynamic libraries through LoadLibraryExW (safe search) and GetProcAddress.
#pragma once

#include "platform/dynlib.h"

namespace ostrelle::platform::win32 {

class Win32Libraries final : public DynamicLibraries {
public:
    SystemResult<std::shared_ptr<Library>> open(const std::filesystem::path& path) override;
};

}  // namespace ostrelle::platform::win32
