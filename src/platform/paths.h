// Where the program is and where the system keeps per-user and shared data.
#pragma once

#include <filesystem>

#include "platform/system_error.h"

namespace ostrelle::platform {

enum class KnownFolder {
    RoamingAppData,  // FOLDERID_RoamingAppData
    LocalAppData,    // FOLDERID_LocalAppData
    ProgramData,     // FOLDERID_ProgramData
    ProgramFiles,    // FOLDERID_ProgramFiles
    Windows,         // FOLDERID_Windows
};

class Paths {
public:
    virtual ~Paths() = default;
    virtual SystemResult<std::filesystem::path> executable_path() const = 0;
    virtual SystemResult<std::filesystem::path> known_folder(KnownFolder folder) const = 0;
};

}  // namespace ostrelle::platform
