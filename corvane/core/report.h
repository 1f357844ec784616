// The one report a run of corvane ends with (CorvaneHelperReport), its JSON line, the setup
// failures that end a run early (SetupError) and how they become a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/core/staging.h"
#include "setup_common/win_types.h"

namespace ostrelle::corvane {

using setup::HrError;
using setup::OsError;

struct CorvaneHelperReport {
    std::string action;
    bool ok = false;
    std::string status;
    bool already_installed = false;
    bool driver_installed = false;
    std::int32_t exit_code = 0;
    std::optional<std::int32_t> child_exit_code;
    std::optional<std::int32_t> vantrel_exit_code;
    bool reboot_required = false;
    std::optional<bool> audio_defaults_restored;
    std::optional<std::string> message;
    std::optional<std::string> tool_path;
    std::optional<std::string> inf_path;
    std::optional<std::string> stdout_text;  // key "stdout"
    std::optional<std::string> stderr_text;  // key "stderr"

    friend bool operator==(const CorvaneHelperReport&, const CorvaneHelperReport&) = default;
};

// What a run ends with: the report and the process exit code, or (help) the usage text.
struct SetupOutcome {
    CorvaneHelperReport report;
    std::int32_t exit_code = 0;
    bool print = true;
};

// The failures that end a run before a normal outcome exists.
struct SetupError {
    struct PayloadStaging {
        StagingError error;
    };
    struct ManagerPathWithoutParent {
        std::string path;
    };
    struct ManagerLaunch {
        OsError error;
    };
    struct CurrentExecutable {
        OsError error;
    };
    struct ElevationCancelled {};
    struct ElevationRequest {
        HrError error;
    };
    struct ReadChildExitCode {
        HrError error;
    };
    std::variant<PayloadStaging, ManagerPathWithoutParent, ManagerLaunch, CurrentExecutable, ElevationCancelled,
                 ElevationRequest, ReadChildExitCode>
        kind;
};

// A system error as messages show it: the message without trailing blanks, tabs and line breaks,
// a blank, and the HRESULT as "(0x" and eight upper-case digits ")"; the code alone without a
// message.
std::string system_error_text(const HrError& error);

// The JSON object without white space, keys in field order, absent fields left out. Fails only for
// a text that is not UTF-8.
tl::expected<std::string, std::string> serialize_report(const CorvaneHelperReport& report);
// The line standing in for a report that could not be serialised.
inline constexpr std::string_view kSerializationFallback = R"({"ok":false,"status":"serialization_failed"})";

std::string setup_error_text(const SetupError& error);
// The status word and exit code of a failure (`failure_code` 42 install, 43 uninstall).
std::pair<std::string_view, std::int32_t> setup_error_status(const SetupError& error, std::int32_t failure_code);

// The skeleton of an installation run's report: placeholders "installing", 42, not ok.
CorvaneHelperReport manager_output_report(bool driver_installed, std::int32_t vantrel_exit_code,
                                          const StagedPaths& payload);

// Texts of the reports.
namespace text {
inline constexpr std::string_view kUacCancelled = "administrator permission was cancelled";
inline constexpr std::string_view kRebootInstall = "Windows needs a restart to finish adding the virtual microphone";
inline constexpr std::string_view kRebootUninstall = "Windows needs a restart to finish removing the virtual microphone";
inline constexpr std::string_view kInstallNeedsElevation = "driver installation requires an elevated process";
inline constexpr std::string_view kRemovalNeedsElevation = "driver removal requires an elevated process";
inline constexpr std::string_view kNotFoundAfterInstall =
    "driver manager completed but the driver interface was not found";
inline constexpr std::string_view kStillPresentAfterRemoval =
    "driver manager completed but the driver interface is still present";
}  // namespace text

// A report of the given action and status with every optional field absent and the flags false.
CorvaneHelperReport plain_report(std::string_view action, std::string_view status, std::int32_t exit_code);

}  // namespace ostrelle::corvane
