/*
 * Pins the exact text of a log line: timestamp, level, thread, target, source position, message
 * and fields, in that order. Most tests build a record with record_with(), change what matters to
 * them and compare all or part of what format_line() returns. Some checks cut the line at fixed
 * columns, which works because the timestamp and the level have constant widths. The rest cover
 * the timestamp and the quoting helper on their own, and the escaping that keeps control
 * characters in any text from breaking the line structure.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace ostrelle::logging {
namespace {

using namespace std::chrono;

WallTime at(sys_days day, microseconds since_midnight) {
    return WallTime(day) + since_midnight;
}

Record record_with(Level level, std::uint64_t thread, std::vector<Field> fields) {
    return Record{
        level, "ostrelle::logging", "src/logging/init.cpp", 88, "Release file logging initialized", std::move(fields),
        thread};
}

// Covers both ways a value is written. field() puts text in bare, so the log_dir value keeps its
// space and single backslashes, while event_id() and text_field() add quotes and escape the quotes
// and backslashes inside.
TEST(LineFormat, WholeLine) {
    const WallTime time = at(sys_days(2026y / March / 1), hours(9) + minutes(15) + seconds(2) + microseconds(42));
    const Record record =
        record_with(Level::Info, 7,
                    {field("log_dir", "C:\\Program Files\\Ostrelle\\logs"), field("max_bytes", std::uint64_t{5242880}),
                     field("rotated", false), event_id("logging.started"), text_field("note", "say \"hi\"\\")});
    EXPECT_EQ(format_line(record, time),
              "2026-03-01T09:15:02.000042Z  INFO ThreadId(07) ostrelle::logging: src/logging/init.cpp:88: "
              "Release file logging initialized log_dir=C:\\Program Files\\Ostrelle\\logs max_bytes=5242880 "
              "rotated=false event=\"logging.started\" note=\"say \\\"hi\\\"\\\\\"\n");
}

TEST(LineFormat, LevelIsRightAlignedInFive) {
    const std::pair<Level, std::string_view> cases[] = {
        {Level::Error, "ERROR"}, {Level::Warn, " WARN"},  {Level::Info, " INFO"},
        {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
    };
    for (const auto& [level, text] : cases) {
        const std::string line = format_line(record_with(level, 3, {}), WallTime{});
        // The timestamp takes 27 characters and a space follows, so the level fills columns 28 to
        // 32. The thread part starts with the space at column 33.
        EXPECT_EQ(line.substr(28, 5), text);
        EXPECT_EQ(line.substr(33, 13), " ThreadId(03)");
    }
}

TEST(LineFormat, ThreadNumberHasAtLeastTwoDigits) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {1, "ThreadId(01) "}, {42, "ThreadId(42) "}, {123, "ThreadId(123) "}};
    for (const auto& [number, text] : cases) {
        const std::string line = format_line(record_with(Level::Warn, number, {}), WallTime{});
        // Column 34 is where "ThreadId" begins. The space at the end of each expected text shows
        // that the number is followed directly by the closing bracket and a separator: 1 is padded
        // to 01, while 123 keeps its three digits.
        EXPECT_EQ(line.substr(34, text.size()), text) << line;
    }
}

// The time just before the epoch is the delicate case: minus one microsecond must become
// 23:59:59.999999 of the previous day, so the split into day and time has to round down and not
// toward zero.
TEST(LineFormat, TimestampIsUtcWithMicroseconds) {
    const std::pair<WallTime, std::string_view> cases[] = {
        {WallTime{}, "1970-01-01T00:00:00.000000Z"},
        {at(sys_days(2024y / February / 29), hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
         "2024-02-29T23:59:59.999999Z"},
        // Finer parts are cut, never rounded up into the next second.
        {WallTime{} + duration_cast<system_clock::duration>(nanoseconds(1'999'999'999)), "1970-01-01T00:00:01.999999Z"},
        {WallTime{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
        {at(sys_days(2100y / December / 31), hours(12)), "2100-12-31T12:00:00.000000Z"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(format_timestamp(time), text);
}

TEST(LineFormat, QuotedTextEscapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"autostart.legacy_registration.removed", "\"autostart.legacy_registration.removed\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\x", "\"C:\\\\x\""},
        {"one\ntwo\r\tthree", "\"one\\ntwo\\r\\tthree\""},
        {std::string_view("nul\0bell\x07", 9), "\"nul\\0bell\\u{7}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(base::quote_text(text), quoted);
}

TEST(LineFormat, SourceFileIsShownRelativeToTheTree) {
    Record record = record_with(Level::Info, 1, {});
    record.file = std::string(OSTRELLE_TEST_SOURCE_ROOT) + "/src/audio/engine.cpp";
    record.line = 12;
    EXPECT_NE(format_line(record, WallTime{}).find(" ostrelle::logging: src/audio/engine.cpp:12: "), std::string::npos);

    // A path outside the source tree has no root to strip and is shown whole.
    record.file = "/elsewhere/engine.cpp";
    EXPECT_NE(format_line(record, WallTime{}).find(" ostrelle::logging: /elsewhere/engine.cpp:12: "),
              std::string::npos);

    // Names the compiler saw relative to a build folder inside the tree.
    for (const std::string& climbing :
         {std::string("../../src/audio/engine.cpp"),
          std::string(OSTRELLE_TEST_SOURCE_ROOT) + "/build/linux/../../src/audio/engine.cpp"}) {
        SCOPED_TRACE(climbing);
        record.file = climbing;
        EXPECT_NE(format_line(record, WallTime{}).find(" ostrelle::logging: src/audio/engine.cpp:12: "),
                  std::string::npos);
    }
}

// No text that reaches a line, from a page, a file or a device, can end it or start a forged one.
TEST(LineFormat, ControlsInEveryTextAreEscaped) {
    // One input with its two expected forms. A message may span lines, so its line feed becomes a
    // break plus four spaces; a field value must stay on one line, so the same character becomes a
    // visible \n.
    struct Case {
        const char* what;
        std::string text;
        std::string in_message;
        std::string in_value;
    };
    // CR LF in a message counts as one break and the CR disappears, but a lone CR is escaped. The
    // C1 controls end at U+009F: bytes C2 9F are escaped, while C2 A0, the next character, is
    // kept.
    const Case cases[] = {
        {"plain", "9.9.9", "9.9.9", "9.9.9"},
        {"line feed", "9.9.9\n2026-01-01T00:00:00.000000Z ERROR x", "9.9.9\n    2026-01-01T00:00:00.000000Z ERROR x",
         "9.9.9\\n2026-01-01T00:00:00.000000Z ERROR x"},
        {"CR LF", "a\r\nb", "a\n    b", "a\\r\\nb"},
        {"lone CR", "a\rb", "a\\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb", "a\\tb"},
        {"NUL and ESC", std::string("a\0b\x1b[0m", 7), "a\\u{0}b\\u{1b}[0m", "a\\u{0}b\\u{1b}[0m"},
        {"DEL", "a\x7f", "a\\u{7f}", "a\\u{7f}"},
        {"NEL", "a\xc2\x85" "b", "a\\u{85}b", "a\\u{85}b"},
        {"other C1", "\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}", "\\u{80}\\u{9f}"},
        {"letters after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // The same text travels three ways at once: as a bare value, as a quoted value and,
        // through the next statement, as the message.
        Record record = record_with(Level::Info, 1, {field("version", c.text), text_field("quoted", c.text)});
        record.message = c.text;
        const std::string line = format_line(record, WallTime{});
        const std::string head = "ostrelle::logging: src/logging/init.cpp:88: ";
        const std::string expected = head + c.in_message + " version=" + c.in_value + " quoted=" +
                                     base::quote_text(c.text) + "\n";
        // Stops the test before the subtraction below, which would wrap around if the line were
        // shorter than the expected ending.
        ASSERT_GE(line.size(), expected.size()) << c.what;
        EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << c.what;
        // Every break in the line starts an indented continuation.
        for (std::size_t at = line.find('\n'); at + 1 < line.size(); at = line.find('\n', at + 1)) {
            // The final newline is not checked, since the loop ends once nothing follows a break.
            // A forged entry would have to start at column 0, and the indent rules that out.
            EXPECT_EQ(line.substr(at + 1, 4), "    ") << c.what;
        }
    }
    // The literal is split after \x85 because "b" is also a hex digit and would be read as part of
    // the escape.
    EXPECT_EQ(base::quote_text("a\xc2\x85" "b\n"), "\"a\\u{85}b\\n\"");
}

}  // namespace
}  // namespace ostrelle::logging
