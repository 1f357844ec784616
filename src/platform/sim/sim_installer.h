// Installers started on the simulated machine: the file is really written under the machine's
// per-user temporary folder (<root>/Users/user/AppData/Local/Temp/<random>/<name>), and the start
// is recorded instead of run, so tests read back exactly what would have been started.
//
// Fault keys (faults.h), without subject:
//   installer.create_folder, installer.create_file, installer.write, installer.start
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/installer.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_paths.h"

namespace ostrelle::platform::sim {

class SimInstaller final : public InstallerLauncher {
public:
    static constexpr FaultKey kCreateFolder{"installer.create_folder"};
    static constexpr FaultKey kCreateFile{"installer.create_file"};
    static constexpr FaultKey kWrite{"installer.write"};
    static constexpr FaultKey kStart{"installer.start"};

    SimInstaller(Faults& faults, const SimPaths& paths);

    SystemResult<std::filesystem::path> launch(std::span<const std::uint8_t> bytes, std::string_view file_name) override;

    // The per-user temporary folder that holds the fresh folders.
    std::filesystem::path temp_folder() const;
    // The files started so far, oldest first.
    std::vector<std::filesystem::path> launches() const;

private:
    Faults& faults_;
    const SimPaths& paths_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> launches_;
};

}  // namespace ostrelle::platform::sim
