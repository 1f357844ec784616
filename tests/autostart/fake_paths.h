// Paths of a simulated user, with a roaming folder that can be made unresolvable.
#pragma once

#include <optional>
#include <string>

#include "platform/paths.h"

namespace ostrelle::testing {

// Tests edit the public fields between calls, and a lookup builds its path from their current
// values.
class FakePaths final : public platform::Paths {
public:
    std::string exe = "C:\\Program Files\\Ostrelle\\ostrelle.exe";
    std::optional<std::string> roaming = "C:\\Users\\alice\\AppData\\Roaming";

    platform::SystemResult<std::filesystem::path> executable_path() const override {
        return std::filesystem::path(exe);
    }

    // RoamingAppData with a value set is the one case that resolves. Another folder, or roaming
    // after reset(), gives a file_not_found failure, not an empty path.
    platform::SystemResult<std::filesystem::path> known_folder(platform::KnownFolder folder) const override {
        if (folder == platform::KnownFolder::RoamingAppData && roaming) return std::filesystem::path(*roaming);
        return platform::system_failure(platform::win_error::file_not_found,
                                        "The system cannot find the file specified.");
    }
};

}  // namespace ostrelle::testing
