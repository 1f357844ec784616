// RFC 3339 date-times as the update files carry them: any offset on reading, UTC with "Z" on
// writing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::update {

// A UTC instant to the nanosecond, for the years 0000 to 9999.
struct UtcTimestamp {
    std::chrono::sys_days day;
    std::chrono::nanoseconds time_of_day{0};  // 0 <= time_of_day < 24 h

    friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in either case; more than nine
// fraction digits are cut to nine. The instant must fall within the years 0000 to 9999 in UTC.
std::optional<UtcTimestamp> parse_rfc3339(std::string_view text);

// Date, "T", time, then a fraction only when the sub-second part is not zero (3 digits for whole
// milliseconds, 6 for whole microseconds, else 9), then "Z".
std::string format_rfc3339_utc(const UtcTimestamp& time);

}  // namespace ostrelle::update
