// The one record the program's parts share. Per-field synchronisation: set-once fields, atomics,
// one mutex per guarded field and the mute lock; no lock over the whole record.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/engine_status.h"
#include "audio/monitor.h"
#include "audio/noise/vad/voice_gate.h"
#include "autostart/start_at_login.h"
#include "deployment_policy/deployment_policy.h"
#include "driver_install/windows/virtual_mic_installer.h"
#include "hotkey/runtime/hotkey_backend.h"
#include "mute_control/mute_control.h"
#include "platform/platform.h"
#include "update/status.h"
#include "virtual_mic/windows/platform_runtime.h"
#include "virtual_mic/windows/system_mute_runtime.h"

namespace ostrelle::state {

// Bits of the consumers that want visualisation data.
enum VisualizationConsumer : std::uint32_t {
    kMainSpectrum = 1,
    kWidgetLevel = 2,
    kGuideMonitor = 4,
};
using VisualizationConsumers = std::atomic<std::uint32_t>;

// The access provider and the last access it reported; the audio engine holds the same cell.
struct MicrophoneAccessCell {
    std::shared_ptr<virtual_mic::MicrophoneAccessProvider> provider;
    std::atomic<virtual_mic::MicrophoneAccess> last{virtual_mic::MicrophoneAccess::Unknown};
};

// The input the engine uses, and the configured device to return to when it comes back.
struct DeviceSelection {
    std::string selected_id;
    std::optional<std::string> remembered_id;
};

struct AppStateInit {
    audio::EngineCommandSender engine_commands;
    std::shared_ptr<hotkey::HotkeyBackend> hotkey_backend;
    std::shared_ptr<virtual_mic::SystemEndpointControl> endpoint_control;
    std::shared_ptr<const driver_install::VirtualMicInstaller> virtual_mic_installer;
    std::shared_ptr<MicrophoneAccessCell> microphone_access;
    std::shared_ptr<autostart::AutostartPlatform> autostart;
    virtual_mic::RuntimeCapabilities runtime_capabilities;
    bool muted = false;
    bool hotkey_sound_feedback = false;
    bool nc_enabled = false;
    bool vad_enabled = false;
    audio::noise::VadGateSettings vad_gate;
    std::string selected_id;
    std::optional<std::string> remembered_id;
    std::filesystem::path app_data_dir;
    std::shared_ptr<std::atomic<bool>> mic_in_use;
    std::shared_ptr<std::atomic<bool>> driver_installed;
    std::shared_ptr<audio::EngineStatusCell> engine_status;
    deployment_policy::DeploymentPolicy deployment_policy;
    std::shared_ptr<VisualizationConsumers> visualization_consumers;
    std::shared_ptr<std::atomic<bool>> monitor_enabled;
    std::shared_ptr<audio::CaptureDemand> capture_demand;
};

struct AppStateInner {
    // Starts the local monitor ("virtual-mic-monitor") on `platform`; cannot fail.
    AppStateInner(platform::Platform& platform, AppStateInit init, audio::OpenMonitorStreams open_monitor = {});

    // Not const: a send is a non-const operation of the sender (thread-safe all the same).
    audio::EngineCommandSender engine_commands;
    const std::shared_ptr<hotkey::HotkeyBackend> hotkey_backend;
    const std::shared_ptr<virtual_mic::SystemEndpointControl> endpoint_control;
    const std::shared_ptr<const driver_install::VirtualMicInstaller> virtual_mic_installer;
    const std::shared_ptr<MicrophoneAccessCell> microphone_access;
    const std::shared_ptr<autostart::AutostartPlatform> autostart;
    const virtual_mic::RuntimeCapabilities runtime_capabilities;

    // mute_lock, mute_out_of_sync, muted, hotkey_sound_feedback.
    mute_control::MuteState mute;

    std::atomic<bool> nc_enabled;
    std::atomic<bool> vad_enabled;

    std::mutex vad_gate_mutex;
    audio::noise::VadGateSettings vad_gate;

    // Held for a whole settings transaction of a device choice.
    std::mutex device_selection_mutex;
    DeviceSelection device_selection;

    const std::filesystem::path app_data_dir;
    const std::shared_ptr<std::atomic<bool>> mic_in_use;
    const std::shared_ptr<std::atomic<bool>> driver_installed;
    const std::shared_ptr<audio::EngineStatusCell> engine_status;
    const deployment_policy::DeploymentPolicy deployment_policy;
    const std::shared_ptr<VisualizationConsumers> visualization_consumers;

    // The monitor's handle, the capture-demand cell and the slot of its one demand token.
    audio::MonitorControl monitor;

    const std::shared_ptr<update::UpdateStatusCell> update_state;
    std::atomic<bool> onboarding_dismissal_pending{false};
};

}  // namespace ostrelle::state
