// What the program's start-up receives from the virtual microphone control: the runtime's channel
// and handle, the mute state in force, and the platform objects the shell and the commands use.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "deployment_policy/deployment_policy.h"
#include "driver_install/windows/virtual_mic_installer.h"
#include "hotkey/binding.h"
#include "hotkey/policy/hotkey_policy.h"
#include "hotkey/runtime/hotkey_backend.h"
#include "platform/platform.h"
#include "virtual_mic/windows/session.h"
#include "virtual_mic/windows/system_mute_runtime.h"

namespace ostrelle::virtual_mic {

inline constexpr std::string_view kVirtualMicDisplayName = "Microphone (Ostrelle)";

enum class RuntimePlatform : std::uint8_t { Windows = 0, MacOs = 1, Other = 2 };
enum class VirtualMicInstallation : std::uint8_t { InApp = 0, SystemPackage = 1, Unsupported = 2 };
enum class InputSuppressionSupport : std::uint8_t { Optional = 0, Always = 1, Unavailable = 2 };
enum class UpdateDelivery : std::uint8_t { InApp = 0, SystemPackage = 1, Unsupported = 2 };

// What this platform and build can do; built once at start and never changed. (Its JSON form
// belongs to the commands.)
struct RuntimeCapabilities {
    RuntimePlatform platform = RuntimePlatform::Windows;
    struct VirtualMicrophone {
        std::string display_name{kVirtualMicDisplayName};
        VirtualMicInstallation installation = VirtualMicInstallation::InApp;
        OutputLevelControl output_level = OutputLevelControl::SystemEndpoint;
        VirtualMicControlKind mute_sync = VirtualMicControlKind::ExternalEndpoint;
        bool local_monitor = true;
    } virtual_microphone;
    struct Hotkeys {
        bool global_hotkeys = true;
        InputSuppressionSupport input_suppression = InputSuppressionSupport::Optional;
        bool mouse_triggers = true;
        bool meta_modifier = false;
        hotkey::HotkeyBinding suggested_binding = hotkey::suggested_hotkey_binding();
        // What bindings are checked against; not part of the JSON form.
        const hotkey::HotkeyPolicy* policy = &hotkey::windows_hotkey_policy();
    } hotkeys;
    UpdateDelivery update_delivery = UpdateDelivery::InApp;
    bool widget_supported = true;
};

// Whether the driver is installed: found at start, then kept current by the audio engine, whose
// connection attempts learn of a driver installed or removed from outside the program. Copies
// share the observation; each reports a change once.
class DriverPresenceWatch {
public:
    explicit DriverPresenceWatch(bool installed)
        : observed_(std::make_shared<std::atomic<bool>>(installed)), reported_(installed) {}
    bool current_presence() const { return observed_->load(std::memory_order_acquire); }
    // The value this copy has not reported yet, if it changed.
    std::optional<bool> poll_change() {
        const bool now = current_presence();
        if (now == reported_) return std::nullopt;
        reported_ = now;
        return now;
    }
    // Where the engine writes what it finds.
    const std::shared_ptr<std::atomic<bool>>& observed() const { return observed_; }

private:
    std::shared_ptr<std::atomic<bool>> observed_;
    bool reported_;
};

// 0 "granted", 1 "not_determined", 2 "denied", 3 "restricted", 255 unknown.
enum class MicrophoneAccess : std::uint8_t { Granted = 0, NotDetermined = 1, Denied = 2, Restricted = 3, Unknown = 255 };

class MicrophoneAccessProvider {
public:
    virtual ~MicrophoneAccessProvider() = default;
    virtual MicrophoneAccess current_access() = 0;
    virtual MicrophoneAccess request_access() = 0;
    virtual std::optional<std::string> privacy_settings_uri() const = 0;
};

// Desktop programs are not asked: access is granted, and the privacy page is where it is changed.
class WindowsMicrophoneAccessProvider final : public MicrophoneAccessProvider {
public:
    MicrophoneAccess current_access() override { return MicrophoneAccess::Granted; }
    MicrophoneAccess request_access() override { return MicrophoneAccess::Granted; }
    std::optional<std::string> privacy_settings_uri() const override { return "ms-settings:privacy-microphone"; }
};

struct PlatformRuntime {
    base::Receiver<bool> external_mute;
    std::shared_ptr<SystemEndpointControl> endpoint_control;
    bool muted = false;  // the mute state in force
    RuntimeCapabilities capabilities;
    std::unique_ptr<VirtualMicSessionFactory> session_factory;
    DriverPresenceWatch driver_presence{false};
    std::shared_ptr<const driver_install::VirtualMicInstaller> installer;
    std::shared_ptr<MicrophoneAccessProvider> microphone_access;
    std::unique_ptr<deployment_policy::DeploymentPolicySource> deployment_policy;
    // In its initial state; the start-up hands it to the hotkey runtime, which starts it.
    std::shared_ptr<hotkey::HotkeyBackend> hotkey_backend;
};

// Starts "system-mute-runtime" with the mute state the program wants, waits for its first report
// and builds the platform objects around it. `resource_dir` is the shell's resource directory (or
// why there is none). The software output level of the settings plays no part here: the endpoint
// keeps its own level.
base::Result<PlatformRuntime> start_virtual_mic_control(platform::Platform& platform, bool initial_muted,
                                                        float software_output_level_percent,
                                                        const base::Result<std::filesystem::path>& resource_dir);

}  // namespace ostrelle::virtual_mic
