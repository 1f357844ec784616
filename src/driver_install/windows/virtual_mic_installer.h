// Installing the virtual microphone by running the driver setup tool, then waiting for the
// microphone to become usable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "driver_install/windows/install_result.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process_runner.h"

namespace ostrelle::driver_install {

enum class VirtualMicInstallStatus : std::uint8_t { NotInstalled = 0, Ready = 1, NeedsRestart = 2 };

// What an inspection of the machine found: the driver's device interface, and the program's own
// capture endpoint's name when there is one.
struct VirtualMicPresence {
    bool installed = false;
    std::optional<std::string> endpoint_name;
};
using InspectVirtualMicrophone = std::function<base::Result<VirtualMicPresence>()>;

// The machine's own inspection (the driver's device interface, then the own capture endpoint).
InspectVirtualMicrophone inspect_virtual_microphone_on(platform::Platform& platform);

// The resource directory joined with the tool's relative path, or nothing when the directory is
// unknown. The file system is not consulted.
std::vector<std::filesystem::path> resolve_setup_tool_path(const base::Result<std::filesystem::path>& resource_dir);

struct InstallerServices {
    platform::Files& files;
    platform::ProcessRunner& runner;
    base::Clock& clock;
    InspectVirtualMicrophone inspect;
};

// Shared and immutable: each installation is independent.
class VirtualMicInstaller {
public:
    static constexpr int kInspectionAttempts = 50;
    static constexpr std::chrono::milliseconds kInspectionPause{200};

    VirtualMicInstaller(std::vector<std::filesystem::path> candidates, InstallerServices services)
        : candidates_(std::move(candidates)), services_(std::move(services)) {}

    const std::vector<std::filesystem::path>& candidates() const { return candidates_; }
    base::Clock& clock() const { return services_.clock; }

    tl::expected<VirtualMicInstallStatus, DriverInstallError> inspect_virtual_microphone_status() const;
    // Runs the tool once and decides on its report; blocks until the tool has exited.
    DriverInstallReply run_setup_helper() const;
    // There is never a pending driver update.
    std::optional<std::string> pending_driver_update() const { return std::nullopt; }

private:
    std::vector<std::filesystem::path> candidates_;
    InstallerServices services_;
};

// run_setup_helper, then up to 50 inspections 200 ms apart on the clock until the microphone is
// ready or asks for a restart; a result that already asks for a restart is returned at once.
DriverInstallReply install_and_verify_virtual_microphone(const VirtualMicInstaller& installer);

}  // namespace ostrelle::driver_install
