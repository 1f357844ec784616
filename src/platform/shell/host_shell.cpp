/*
 * Picks the desktop at compile time through `_WIN32`, and forms the data path from the roaming
 * folder, turning a failed lookup into an error text.
 */
#include "platform/shell/host_shell.h"

#ifdef _WIN32
#include "platform/shell/win32/win32_desktop.h"
#else
#include "platform/shell/sim/sim_desktop.h"
#endif

namespace ostrelle::platform::shell {

std::shared_ptr<NativeDesktop> make_host_desktop() {
#ifdef _WIN32
    return win32::make_win32_desktop();
#else
    return std::make_shared<sim::SimDesktop>();
#endif
}

ShellResult<std::filesystem::path> app_data_dir_for(const Paths& paths, std::string_view identifier) {
    auto roaming = paths.known_folder(KnownFolder::RoamingAppData);
    if (!roaming) return tl::unexpected(std::string("Failed to determine the application's AppData directory"));
    // `std::u8string` makes the path read the identifier as UTF-8, not in the system's narrow code
    // page.
    return *roaming / std::filesystem::path(std::u8string(identifier.begin(), identifier.end()));
}

}  // namespace ostrelle::platform::shell
