/*
 * Runs the driver setup tool once, judges the outcome by the report in its standard output, then
 * polls the machine until the microphone shows up. run_setup_helper picks the tool from the
 * candidates and turns its report into a reply; install_and_verify_virtual_microphone takes that
 * reply and repeats inspect_virtual_microphone_status before passing it on. The installer keeps no
 * changing state, so the progress of a wait lives in local variables.
 */
#include "driver_install/windows/virtual_mic_installer.h"

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "devices/virtual_mic_discovery.h"
#include "base/utf.h"
#include "logging/log.h"

namespace ostrelle::driver_install {

// The list holds one path at most. An empty list is no error here: it makes run_setup_helper
// answer tool_not_found without launching anything.
std::vector<std::filesystem::path> resolve_setup_tool_path(const base::Result<std::filesystem::path>& resource_dir) {
    if (!resource_dir) return {};
    // Appended as written: the system accepts forward slashes, and the path is only ever opened.
    return {std::filesystem::path(base::path_text(*resource_dir) + "/" + std::string(kSetupToolRelativePath))};
}

// The returned function keeps a reference to the platform, which must outlive it, and inspects
// afresh on each call, so that polling can see the driver appear.
InspectVirtualMicrophone inspect_virtual_microphone_on(platform::Platform& platform) {
    return [&platform]() -> base::Result<VirtualMicPresence> {
        auto inspection = devices::inspect_virtual_microphone(platform);
        if (!inspection) return base::fail(inspection.error());
        return VirtualMicPresence{inspection->installed, inspection->endpoint_name};
    };
}

tl::expected<VirtualMicInstallStatus, DriverInstallError> VirtualMicInstaller::inspect_virtual_microphone_status()
    const {
    const auto presence = services_.inspect();
    if (!presence) {
        // The message alone: the cause would repeat the system's text in the page.
        return tl::unexpected(
            DriverInstallError::failed(fmt::format("Failed to inspect virtual microphone: {}", presence.error().message())));
    }
    // A name counts only once the driver is installed. Installed with a missing or empty endpoint
    // name is read as needing a restart.
    if (!presence->installed) return VirtualMicInstallStatus::NotInstalled;
    if (presence->endpoint_name && !presence->endpoint_name->empty()) return VirtualMicInstallStatus::Ready;
    return VirtualMicInstallStatus::NeedsRestart;
}

DriverInstallReply VirtualMicInstaller::run_setup_helper() const {
    const std::filesystem::path* tool = nullptr;
    // The first candidate that is a regular file wins; one that is missing, unreadable or a
    // directory is passed over. The pointer refers into candidates_, which a const method leaves
    // in place.
    for (const auto& candidate : candidates_) {
        const auto metadata = services_.files.metadata(candidate);
        if (metadata && *metadata && (*metadata)->kind == platform::FileKind::File) {
            tool = &candidate;
            break;
        }
    }
    if (tool == nullptr) return tl::unexpected(DriverInstallError::tool_not_found());

    LOG_INFO(kLogTarget, "Launching virtual microphone driver setup helper",
             logging::field("helper_path", base::path_text(*tool)));
    const std::vector<std::string> arguments{"install"};
    const auto ran = services_.runner.run(*tool, arguments);
    if (!ran) {
        return tl::unexpected(
            DriverInstallError::failed(fmt::format("Failed to launch driver setup helper: {}", ran.error().text())));
    }
    const std::string standard_output = base::trim_white_space(base::utf8_lossy(ran->standard_output));
    const std::string standard_error = base::trim_white_space(base::utf8_lossy(ran->standard_error));
    // The report decides, not the process exit code, which is only logged below. A tool that ran
    // but printed no recognisable report therefore counts as failed.
    const auto report = find_helper_report(standard_output);
    if (!report) return tl::unexpected(DriverInstallError::failed("Driver setup helper did not return a valid result"));

    std::vector<logging::Field> fields{logging::field("process_exit_code", ran->exit_code),
                                       logging::field("helper_exit_code", report->exit_code),
                                       logging::field("status", report->status),
                                       logging::field("driver_installed", report->driver_installed)};
    if (report->tool_path) fields.push_back(logging::field("tool_path", *report->tool_path));
    if (report->inf_path) fields.push_back(logging::field("inf_path", *report->inf_path));
    if (logging::enabled(logging::Level::Info, kLogTarget)) {
        logging::emit(logging::Level::Info, kLogTarget, __FILE__, __LINE__, "Driver setup helper completed",
                      std::move(fields));
    }
    // Text on the error stream is logged and has no say in the result.
    if (!standard_error.empty()) {
        LOG_WARN(kLogTarget, "Driver setup helper stderr", logging::field("stderr", standard_error));
    }
    if (report->stderr_text && !report->stderr_text->empty()) {
        LOG_WARN(kLogTarget, "Driver setup report stderr", logging::field("stderr", *report->stderr_text));
    }
    if (report->stdout_text && !report->stdout_text->empty()) {
        LOG_DEBUG(kLogTarget, "Driver setup report stdout", logging::field("stdout", *report->stdout_text));
    }
    return decide_driver_install(*report);
}

DriverInstallReply install_and_verify_virtual_microphone(const VirtualMicInstaller& installer) {
    auto installed = installer.run_setup_helper();
    if (!installed || installed->restart_required) return installed;

    std::optional<DriverInstallError> last_error;
    // With all attempts used up, the pauses alone add up to 50 * 200 ms = 10 s. A failed
    // inspection does not end the loop, since a later one may succeed.
    for (int attempt = 0; attempt < VirtualMicInstaller::kInspectionAttempts; ++attempt) {
        const auto status = installer.inspect_virtual_microphone_status();
        if (!status) {
            last_error = status.error();
        } else if (*status == VirtualMicInstallStatus::Ready) {
            return installed;
        } else if (*status == VirtualMicInstallStatus::NeedsRestart) {
            installed->restart_required = true;
            return installed;
        } else {
            // A successful inspection forgets earlier errors, so an error is reported only if the
            // last inspection failed: one on attempt 3 followed by NotInstalled up to the end
            // gives not_ready.
            last_error.reset();
        }
        installer.clock().sleep_for(VirtualMicInstaller::kInspectionPause);
    }
    if (last_error) {
        return tl::unexpected(DriverInstallError::failed(
            fmt::format("Installed virtual microphone could not be verified: {}", last_error->display_text())));
    }
    return tl::unexpected(DriverInstallError::not_ready());
}

}  // namespace ostrelle::driver_install
