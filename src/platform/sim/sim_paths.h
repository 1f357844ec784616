// The simulated machine's file-system layout: real folders of the Linux host under the machine's
// root folder, laid out as on Windows, so that the files the program writes really exist.
//
//   <root>/Program Files/Ostrelle/ostrelle.exe      the executable path
//   <root>/Users/user/AppData/Roaming               RoamingAppData
//   <root>/Users/user/AppData/Local                 LocalAppData
//   <root>/ProgramData, <root>/Program Files, <root>/Windows
#pragma once

#include "platform/paths.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimPaths final : public Paths {
public:
    // Fault keys (see faults.h); the known folder's subject is its name ("RoamingAppData", ...).
    static constexpr FaultKey kExecutable{"paths.executable"};
    static constexpr FaultKey kKnownFolder{"paths.known_folder"};

    // `root` is made absolute; prepare() creates the folders.
    SimPaths(Faults& faults, const std::filesystem::path& root);

    // Creates the folders and an empty executable file under the root when they are missing.
    base::Status prepare() const;

    const std::filesystem::path& root() const { return root_; }

    SystemResult<std::filesystem::path> executable_path() const override;
    SystemResult<std::filesystem::path> known_folder(KnownFolder folder) const override;

    // Where a folder lives on this machine, without faults.
    std::filesystem::path folder_path(KnownFolder folder) const;

private:
    Faults& faults_;
    std::filesystem::path root_;
};

std::string_view known_folder_name(KnownFolder folder);

}  // namespace ostrelle::platform::sim
