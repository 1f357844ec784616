/*
 * Converts between RFC 3339 text and a UTC instant held as a day plus a time of day. Parsing reads
 * the fixed columns first, then an optional fraction, then an offset that must end the text, and
 * finally shifts the local time to UTC. Formatting relies on the time of day lying within one day,
 * which parsing ensures.
 */
#include "update/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>

namespace ostrelle::update {

namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Text that is too short gives nothing instead of a read past its end.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<UtcTimestamp> parse_rfc3339(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The indexes are in range because the seconds were read from columns 17 and 18, so the text
    // has at least 19 characters.
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days the calendar lacks, such as 2025-02-29. Second 60 is refused too, so leap
    // seconds are not accepted.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Later digits are still checked and counted but dropped without rounding, which also
            // keeps `fraction` below 10^9.
            if (count < 9) fraction = fraction * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales to nanoseconds: ".25" gives 25 with a count of 2, and seven multiplications make
        // it 250000000.
        for (std::size_t i = count; i < 9; ++i) fraction *= 10;
    }

    minutes offset{0};
    // Both forms require the exact remaining length, so anything after the offset is refused, and
    // the characters read in the second form are known to exist.
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        pos += 1;
    } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
        const auto offset_hours = digits(text, pos + 1, 2);
        const auto offset_minutes = digits(text, pos + 4, 2);
        if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        offset = hours(*offset_hours) + minutes(*offset_minutes);
        if (text[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }

    // Local time minus the offset is UTC; it may fall on the day before or after. Days and the
    // time of day are kept apart: nanoseconds since 1970 do not reach the year 9999.
    const nanoseconds utc = hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(fraction) - offset;
    // Rounds down, not toward zero: 00:30 at +01:00 is minus 30 minutes, so the shift is -1 day
    // and the time of day 23:30. Truncation would leave a negative time of day.
    const days shift = floor<days>(utc);
    const sys_days utc_day = sys_days(date) + shift;
    const year_month_day utc_date{utc_day};
    // The written year can be in range while the UTC year is not: 0000-01-01T00:00:00+01:00 falls
    // in the year before 0000.
    if (utc_date.year() < std::chrono::year(0) || utc_date.year() > std::chrono::year(9999)) return std::nullopt;
    return UtcTimestamp{utc_day, utc - shift};
}

std::string format_rfc3339_utc(const UtcTimestamp& time) {
    const year_month_day date{time.day};
    const hh_mm_ss clock{time.time_of_day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    // The count is in nanoseconds. 250000000 is written as ".250", while 1500 is not a whole
    // number of microseconds and becomes ".000001500".
    const auto fraction = static_cast<std::uint64_t>(clock.subseconds().count());
    if (fraction == 0) {
        // whole seconds: no fraction
    } else if (fraction % 1'000'000 == 0) {
        text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    return text + "Z";
}

}  // namespace ostrelle::update
