/*
 * Maps the setup tool's report to a success or an error, and writes a success as JSON for the
 * page. The rules run in order and the first match decides.
 */
#include "driver_install/windows/install_result.h"

#include <fmt/format.h>

#include "base/json.h"

namespace ostrelle::driver_install {

base::Result<std::string> driver_install_result_json(const DriverInstallResult& result) {
    base::Json json = base::Json::object();
    json["status"] = "complete";
    json["installed_version"] = result.installed_version ? base::Json(*result.installed_version) : base::Json(nullptr);
    json["restart_required"] = result.restart_required;
    return base::dump_json(json);
}

DriverInstallReply decide_driver_install(const CorvaneHelperReport& report) {
    if (report.status == "uac_cancelled") return tl::unexpected(DriverInstallError::uac_cancelled());
    if (report.exit_code == 1223 || report.exit_code == 30) return tl::unexpected(DriverInstallError::uac_cancelled());
    // Tested before the ok flag, so a report with ok false and exit code 50 still counts as
    // complete, with a restart required.
    if (report.reboot_required || report.exit_code == 53 || report.exit_code == 50) {
        return DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, true};
    }
    // Both flags are needed: ok without an installed driver falls through to the failure below.
    if (report.ok && report.driver_installed) return DriverInstallResult{std::nullopt, DriverInstallOutcome::Complete, false};
    if (report.message) return tl::unexpected(DriverInstallError::failed(*report.message));
    return tl::unexpected(
        DriverInstallError::failed(fmt::format("Driver installer failed with exit code {}", report.exit_code)));
}

}  // namespace ostrelle::driver_install
