/*
 * Maps each known folder to a fixed place under one root directory and creates that tree on the
 * host. folder_path() is the plain mapping that prepare() and known_folder() share; known_folder()
 * and executable_path() put the armed faults in front. The lookups do not check the disk, so
 * prepare() has to succeed before callers can count on the folders.
 */
#include "platform/sim/sim_paths.h"

#include <fstream>
#include <system_error>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

// prepare() takes its known folders from this list, so a new KnownFolder needs an entry here as
// well as a case in both switches.
constexpr KnownFolder kAllFolders[] = {KnownFolder::RoamingAppData, KnownFolder::LocalAppData, KnownFolder::ProgramData,
                                       KnownFolder::ProgramFiles, KnownFolder::Windows};

}  // namespace

std::string_view known_folder_name(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            return "RoamingAppData";
        case KnownFolder::LocalAppData:
            return "LocalAppData";
        case KnownFolder::ProgramData:
            return "ProgramData";
        case KnownFolder::ProgramFiles:
            return "ProgramFiles";
        case KnownFolder::Windows:
            return "Windows";
    }
    return "Unknown";
}

// A relative root is tied to the working directory at construction, so a later change of directory
// does not move the machine.
SimPaths::SimPaths(Faults& faults, const std::filesystem::path& root)
    : faults_(faults), root_(std::filesystem::absolute(root).lexically_normal()) {}

base::Status SimPaths::prepare() const {
    std::error_code ec;
    const auto create = [&](const std::filesystem::path& dir) -> base::Status {
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::fail(base::Error(ec.message()).context("cannot create " + dir.string()));
        return {};
    };
    for (KnownFolder folder : kAllFolders) {
        if (auto made = create(folder_path(folder)); !made) return made;
    }
    const auto exe = root_ / "Program Files" / "Ostrelle" / "ostrelle.exe";
    if (auto made = create(exe.parent_path()); !made) return made;
    // An executable already there is kept, since opening it with ofstream would truncate it;
    // prepare() can therefore run again on an existing root.
    if (!std::filesystem::exists(exe, ec)) {
        std::ofstream touch(exe);
        if (!touch) return base::fail("cannot create " + exe.string());
    }
    return {};
}

std::filesystem::path SimPaths::folder_path(KnownFolder folder) const {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            return root_ / "Users" / "user" / "AppData" / "Roaming";
        case KnownFolder::LocalAppData:
            return root_ / "Users" / "user" / "AppData" / "Local";
        case KnownFolder::ProgramData:
            return root_ / "ProgramData";
        case KnownFolder::ProgramFiles:
            return root_ / "Program Files";
        case KnownFolder::Windows:
            return root_ / "Windows";
    }
    return root_;
}

SystemResult<std::filesystem::path> SimPaths::executable_path() const {
    if (auto code = faults_.take(kExecutable)) return errors::failure(*code);
    // Has to stay the same path as the file prepare() creates.
    return root_ / "Program Files" / "Ostrelle" / "ostrelle.exe";
}

SystemResult<std::filesystem::path> SimPaths::known_folder(KnownFolder folder) const {
    if (auto code = faults_.take(kKnownFolder, known_folder_name(folder))) return errors::failure(*code);
    return folder_path(folder);
}

}  // namespace ostrelle::platform::sim
