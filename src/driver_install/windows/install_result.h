// What an installation through the driver setup tool ends in: a result (possibly asking for a
// restart) or an error whose display text the page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "driver_install/windows/helper_report.h"

namespace ostrelle::driver_install {

inline constexpr std::string_view kLogTarget = "ostrelle::driver_install::windows";

// The setup tool below the resource directory, with forward slashes as written.
inline constexpr std::string_view kSetupToolRelativePath = "drivers/tools/corvane.exe";

enum class DriverInstallOutcome : std::uint8_t { Complete = 0 };

struct DriverInstallResult {
    std::optional<std::string> installed_version;  // always absent here
    DriverInstallOutcome status = DriverInstallOutcome::Complete;
    bool restart_required = false;

    friend bool operator==(const DriverInstallResult&, const DriverInstallResult&) = default;
};

// {"status":"complete","installed_version":null,"restart_required":false}
base::Result<std::string> driver_install_result_json(const DriverInstallResult& result);

class DriverInstallError {
public:
    enum class Kind : std::uint8_t { UacCancelled, ToolNotFound, NotReady, Failed };

    static DriverInstallError uac_cancelled() { return {Kind::UacCancelled, "Administrator permission was cancelled"}; }
    static DriverInstallError tool_not_found() { return {Kind::ToolNotFound, "Could not find drivers/tools/corvane.exe"}; }
    static DriverInstallError not_ready() {
        return {Kind::NotReady,
                "Virtual microphone installation completed, but the device is not ready. Restart your computer, then "
                "reopen Ostrelle."};
    }
    static DriverInstallError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    Kind kind() const { return kind_; }
    // What the page receives.
    const std::string& display_text() const { return text_; }

    friend bool operator==(const DriverInstallError&, const DriverInstallError&) = default;

private:
    DriverInstallError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

using DriverInstallReply = tl::expected<DriverInstallResult, DriverInstallError>;

// The decision on a report, by the first rule that applies: a cancelled prompt (by status, then by
// exit code 1223 or 30), a restart (flag, or exit code 53 or 50), success, failure.
DriverInstallReply decide_driver_install(const CorvaneHelperReport& report);

}  // namespace ostrelle::driver_install
