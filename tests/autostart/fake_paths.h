// Paths of a simulated user, with a roaming folder that can be made unresolvable.
#pragma once

#include <optional>
#include <string>

#include "platform/paths.h"

namespace ostrelle::testing {

class FakePaths final : public platform::Paths {
public:
    std::string exe = "C:\\Program Files\\Ostrelle\\ostrelle.exe";
    std::optional<std::string> roaming = "C:\\Users\\alice\\AppData\\Roaming";

    base::Result<std::filesystem::path> executable_path() const override { return std::filesystem::path(exe); }

    base::Result<std::filesystem::path> known_folder(platform::KnownFolder folder) const override {
        if (folder == platform::KnownFolder::RoamingAppData && roaming) return std::filesystem::path(*roaming);
        return base::fail("The system cannot find the file specified. (os error 2)");
    }
};

}  // namespace ostrelle::testing
