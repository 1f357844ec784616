/*
 * Picks the setup tool's JSON report out of its mixed output and converts it into a typed struct.
 * The search walks the text line by line and passes each candidate to the line parser, which
 * accepts a report whole or not at all. Small typed readers fetch the fields, so a missing
 * required key or a wrong type refuses the line instead of yielding a default value.
 */
#include "driver_install/windows/helper_report.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/json.h"
#include "base/unicode_text.h"

namespace ostrelle::driver_install {

namespace {

using base::Json;

// The five required and five optional keys, consulted only for the repeated-key check. A field
// newly read by the parser must be added here too, or its duplicates would go unnoticed.
constexpr std::array<std::string_view, 10> kListedKeys = {"ok",      "status",   "driverInstalled", "exitCode",
                                                          "rebootRequired", "message", "toolPath", "infPath",
                                                          "stdout",  "stderr"};

// Absent and wrongly typed look the same to the caller; a present false is still a value.
std::optional<bool> required_bool(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> required_string(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A whole number in the signed 32-bit range; a number written with a fraction or an exponent is
// not one, whatever its value.
std::optional<std::int32_t> required_i32(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        // The range is checked in 64 bits before narrowing: 4294967295 is refused here, whereas a
        // bare cast would turn it into -1.
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        // Both ends are included: -2147483648 is accepted and -2147483649 is refused.
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(value);
    }
    return std::nullopt;
}

// Present as a string, absent or null (nothing), or of another type (the report is refused).
bool optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    // Returning true leaves out untouched, so the report's field keeps its empty optional.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<CorvaneHelperReport> parse_helper_report_line(std::string_view line) {
    auto parsed = base::parse_json_noting_repeated_keys(line);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    for (const std::string& key : parsed->repeated_keys) {
        // With a listed key given twice, the report would contradict itself or depend on which
        // value the parser keeps, so the line is refused.
        if (std::find(kListedKeys.begin(), kListedKeys.end(), key) != kListedKeys.end()) return std::nullopt;
    }
    const Json& object = parsed->value;
    const auto ok = required_bool(object, "ok");
    const auto status = required_string(object, "status");
    const auto driver_installed = required_bool(object, "driverInstalled");
    const auto exit_code = required_i32(object, "exitCode");
    const auto reboot_required = required_bool(object, "rebootRequired");
    // These test presence, not truth: a report with "ok" false and exit code 0 is still a valid
    // report.
    if (!ok || !status || !driver_installed || !exit_code || !reboot_required) return std::nullopt;

    // The values are matched to the struct by position, so they must follow its field order; the
    // five empty braces are the optional texts filled in below.
    CorvaneHelperReport report{*ok, *status, *driver_installed, *exit_code, *reboot_required, {}, {}, {}, {}, {}};
    if (!optional_string(object, "message", report.message) || !optional_string(object, "toolPath", report.tool_path) ||
        !optional_string(object, "infPath", report.inf_path) || !optional_string(object, "stdout", report.stdout_text) ||
        !optional_string(object, "stderr", report.stderr_text)) {
        return std::nullopt;
    }
    return report;
}

std::optional<CorvaneHelperReport> find_helper_report(std::string_view standard_output) {
    std::string_view rest = standard_output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a line feed: end is then npos, substr has already taken the whole
        // remainder, and the empty rest ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string trimmed = base::trim_white_space(line);
        // Only an object can be a report; most lines of a chatty tool are not even JSON.
        if (!trimmed.starts_with('{')) continue;
        // A line that starts like an object but is not a report does not stop the search; later
        // lines still get their turn.
        if (auto report = parse_helper_report_line(trimmed)) return report;
    }
    return std::nullopt;
}

}  // namespace ostrelle::driver_install
