// The executable's path (GetModuleFileNameW, long paths included) and known folders
// (SHGetKnownFolderPath).
#pragma once

#include "platform/paths.h"

namespace ostrelle::platform::win32 {

class Win32Paths final : public Paths {
public:
    SystemResult<std::filesystem::path> executable_path() const override;
    SystemResult<std::filesystem::path> known_folder(KnownFolder folder) const override;
};

}  // namespace ostrelle::platform::win32
