// The report that the driver setup tool prints on its standard output: one JSON object on one
// line, found among whatever else the tool printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::driver_install {

struct CorvaneHelperReport {
    bool ok = false;
    std::string status;
    bool driver_installed = false;
    std::int32_t exit_code = 0;
    bool reboot_required = false;
    // Absent and null read alike.
    std::optional<std::string> message;
    std::optional<std::string> tool_path;
    std::optional<std::string> inf_path;
    std::optional<std::string> stdout_text;  // "stdout"
    std::optional<std::string> stderr_text;  // "stderr"

    friend bool operator==(const CorvaneHelperReport&, const CorvaneHelperReport&) = default;
};

// One line (already trimmed) as a report: a JSON object with every required key of its type, and
// no listed key twice. Keys not listed are ignored, even repeated. Nothing when it is not one.
std::optional<CorvaneHelperReport> parse_helper_report_line(std::string_view line);

// The first line of the tool's standard output, decoded as UTF-8, that is a report. Lines end at
// line feeds; a carriage return before one is dropped, and each line is trimmed of white space.
std::optional<CorvaneHelperReport> find_helper_report(std::string_view standard_output);

}  // namespace ostrelle::driver_install
