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
    // Compiles run in the build folder, and a source's name can climb out of it: the compiler
    // cache hands the compiler paths relative to that folder, and a unit that groups several
    // sources names them from there ("../../src/...", "<tree>/build/linux/../../src/...").
    if (const auto climb = file.rfind("../"); climb != std::string_view::npos) file.remove_prefix(climb + 3);
    return file;
}

namespace {

// Whether `text` starts with a C1 control (U+0080..U+009F) in UTF-8; NEL (U+0085) ends a line for
// some readers.
bool starts_with_c1(std::string_view text) {
    return text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xc2 &&
           static_cast<unsigned char>(text[1]) >= 0x80 && static_cast<unsigned char>(text[1]) <= 0x9f;
}

}  // namespace

void append_log_text(std::string& out, std::string_view text, TextRole role) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (role == TextRole::Message && (c == '\n' || (c == '\r' && text.substr(i + 1, 1) == "\n"))) {
            // A message may go on over several lines (a page's stack), each indented, so that
            // none reads as a line of its own.
            if (c == '\r') ++i;
            out += "\n    ";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (starts_with_c1(text.substr(i))) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(c);
        }
    }
}

std::string format_line(const Record& record, WallTime time) {
    std::string line =
        fmt::format("{} {:>5} ThreadId({:02}) {}: {}:{}: ", format_timestamp(time), level_name(record.level),
                    record.thread_number, record.target, display_file(record.file), record.line);
    append_log_text(line, record.message, TextRole::Message);
    for (const Field& f : record.fields) {
        line.push_back(' ');
        append_log_text(line, f.name, TextRole::Value);
        line.push_back('=');
        if (f.quoted) {
            line += base::quote_text(f.value);
        } else {
            append_log_text(line, f.value, TextRole::Value);
        }
    }
    line.push_back('\n');
    return line;
}

}  // namespace ostrelle::logging
