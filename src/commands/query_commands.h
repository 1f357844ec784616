// The read-only queries the pages draw themselves from, and the device list.
#pragma once

#include <optional>
#include <vector>

#include "commands/encoders.h"
#include "driver_install/windows/virtual_mic_installer.h"

namespace ostrelle::commands {

StateSnapshot get_state(platform::Platform& platform, state::AppStateInner& state);
virtual_mic::RuntimeCapabilities get_runtime_capabilities(const state::AppStateInner& state);
CommandResult<VirtualMicInfo> get_virtual_microphone_info(platform::Platform& platform,
                                                          const state::AppStateInner& state);
std::optional<VirtualMicDriverVersions> get_virtual_mic_update(const state::AppStateInner& state);
// The installed and shipped driver versions; the Windows installer tracks neither.
std::optional<VirtualMicDriverVersions> virtual_mic_driver_versions(const driver_install::VirtualMicInstaller& installer);

}  // namespace ostrelle::commands
