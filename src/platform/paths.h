// Where the program is and where the system keeps per-user and shared data.
#pragma once

#include <filesystem>

#include "base/error.h"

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
    virtual base::Result<std::filesystem::path> executable_path() const = 0;
    virtual base::Result<std::filesystem::path> known_folder(KnownFolder folder) const = 0;
};

}  // namespace ostrelle::platform
