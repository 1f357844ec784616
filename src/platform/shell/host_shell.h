// What the program needs to build its shell on this build's machine.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/paths.h"
#include "platform/shell/native.h"

namespace ostrelle::platform::shell {

// The desktop of this build: the Windows desktop, or on Linux the simulated one (recorded and
// drivable, dialogs answered by their scripted or default answer).
std::shared_ptr<NativeDesktop> make_host_desktop();

// The per-user application data directory: the roaming application-data folder joined with the
// application's identifier. Not created here.
ShellResult<std::filesystem::path> app_data_dir_for(const Paths& paths, std::string_view identifier);

}  // namespace ostrelle::platform::shell
