#include "logging/line_format.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace ostrelle::logging {

WallTime system_wall_time() {
    return std::chrono::system_clock::now();
}

std::string format_timestamp(WallTime time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss clock(micros - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string_view display_file(std::string_view file) {
#ifdef OSTRELLE_SOURCE_ROOT
    constexpr std::string_view root = OSTRELLE_SOURCE_ROOT "/";
    if (file.substr(0, root.size()) == root) file.remove_prefix(root.size());
#endif
    // The compiler cache hands the compiler paths relative to the build folder.
    while (file.substr(0, 3) == "../") file.remove_prefix(3);
    return file;
}

std::string format_line(const Record& record, WallTime time) {
    std::string line =
        fmt::format("{} {:>5} ThreadId({:02}) {}: {}:{}: {}", format_timestamp(time), level_name(record.level),
                    record.thread_number, record.target, display_file(record.file), record.line, record.message);
    for (const Field& f : record.fields) {
        line.push_back(' ');
        line += f.name;
        line.push_back('=');
        line += f.quoted ? base::quote_text(f.value) : f.value;
    }
    line.push_back('\n');
    return line;
}

}  // namespace ostrelle::logging
