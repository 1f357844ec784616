#include "virtual_mic/windows/platform_runtime.h"

#include "audio/driver.h"

namespace ostrelle::virtual_mic {

base::Result<PlatformRuntime> start_virtual_mic_control(platform::Platform& platform, bool initial_muted,
                                                        float /*software_output_level_percent*/,
                                                        const base::Result<std::filesystem::path>& resource_dir) {
    auto started = start_system_mute_runtime(platform, initial_muted);
    if (!started) return base::fail(started.error());

    PlatformRuntime runtime;
    runtime.external_mute = std::move(started->external_mute);
    runtime.endpoint_control = std::move(started->control);
    runtime.muted = started->initial_muted;
    const ControlCapabilities control = runtime.endpoint_control->capabilities();
    runtime.capabilities.virtual_microphone.output_level = control.output_level;
    runtime.capabilities.virtual_microphone.mute_sync = control.mute_sync;
    runtime.session_factory = std::make_unique<DriverSessionFactory>(platform);
    runtime.driver_presence = DriverPresenceWatch(audio::virtual_mic_driver_installed(platform.device_io));
    runtime.installer = std::make_shared<const driver_install::VirtualMicInstaller>(
        driver_install::resolve_setup_tool_path(resource_dir),
        driver_install::InstallerServices{platform.files, platform.process_runner, platform.clock,
                                          driver_install::inspect_virtual_microphone_on(platform)});
    runtime.microphone_access = std::make_shared<WindowsMicrophoneAccessProvider>();
    runtime.deployment_policy = std::make_unique<deployment_policy::RegistryDeploymentPolicySource>(platform.registry);
    runtime.hotkey_backend = std::make_shared<hotkey::WindowsHotkeyBackend>(platform);
    return runtime;
}

}  // namespace ostrelle::virtual_mic
