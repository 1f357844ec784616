// The look at TOML text before the parser sees it: which documents pass (and what they then read
// as), and which are refused, where and why.
#include "config/toml_screen.h"

#include <gtest/gtest.h>

#include "config/toml_document.h"

namespace ostrelle::config {
namespace {

// Feeds TOML text to screen_toml and then to parse_toml, so that both are held to the same
// verdict. Valid cases must pass the screen and parse, with s read back where a value is given;
// invalid cases must be refused with an exact message, line and column, and parse_toml must report
// the same place. repeat, join and header build documents that sit on the nesting limit or one
// step past it, and string_value turns the outcome into one string to compare.
std::string repeat(std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
}

// The parts one after the other.
template <class... Parts>
std::string join(const Parts&... parts) {
    // Parts may be literals or strings in any order; + would need a std::string among its first
    // two operands.
    std::string text;
    (text.append(parts), ...);
    return text;
}

// A header naming a table `components` deep: [a.a.a...].
std::string header(std::size_t components, std::string_view brackets = "[") {
    std::string text(brackets);
    text += 'a';
    // The first 'a' is already there, so header(3) gives [a.a.a]. Zero components would wrap the
    // unsigned subtraction, so the count must be at least 1.
    text += repeat(".a", components - 1);
    for (std::size_t i = 0; i < brackets.size(); ++i) text += ']';
    return text + "\n";
}

// The value of `s` in the document's top table, or what went wrong.
std::string string_value(std::string_view document) {
    auto parsed = parse_toml(document);
    // The prefix puts the parser's own message into the failed comparison.
    if (!parsed) return "refused: " + parsed.error();
    const Value* s = parsed->find("s");
    if (s == nullptr || s->kind != Value::Kind::String) return "no string s";
    return s->text;
}

struct Valid {
    const char* name;
    std::string text;
    std::string s;  // the value of `s` once parsed; empty when the document has none
};

TEST(TomlScreen, ValidDocumentsPassAndReadAsWritten) {
    const std::size_t max = kMaxValueDepth;
    // A plain header of max names fits, but [[ adds the array as a level, so max - 1 names reach
    // the limit there. Some literals are split before a b, because b is a hex digit and would join
    // the \x escape in front of it.
    const Valid cases[] = {
        {"non-ASCII in strings and comments", "s = \"caf\xC3\xA9\" # \xE9\x9F\xB3\n", "caf\xC3\xA9"},
        {"line-ending backslash, then non-ASCII", "s = \"\"\"a \\\n  \xC3\xA9\"\"\"\n", "a \xC3\xA9"},
        {"line-ending backslash with blanks and CRLF",
         "s = \"\"\"a \\  \r\n\r\n\t\xC3\xA9"
         "b\"\"\"\n",
         "a \xC3\xA9"
         "b"},
        {"line-ending backslash, then a 4-byte character", "s = \"\"\"\\\n\xF0\x9F\x98\x80!\"\"\"\n",
         "\xF0\x9F\x98\x80!"},
        // TOML's whitespace is space and tab only: an ideographic space is text.
        {"line-ending backslash, then U+3000",
         "s = \"\"\"a\\\n\xE3\x80\x80"
         "b\"\"\"\n",
         "a\xE3\x80\x80"
         "b"},
        {"line-ending backslash, then ASCII", "s = \"\"\"a\\\n   b\"\"\"\n", "ab"},
        {"two line-ending backslashes", "s = \"\"\"a\\\n\\\n \xC3\xA9\"\"\"\n", "a\xC3\xA9"},
        {"escaped quote and backslash", "s = \"a\\\"\\\\\"\n", "a\"\\"},
        {"header at the depth limit", header(max), ""},
        {"array of tables at the depth limit", header(max - 1, "[["), ""},
        {"dotted key at the depth limit", header(max - 1) + "b.c = 1\n", ""},
        {"arrays and inline tables within the limit", "a = [[{b = [{c.d = 1}]}]]\n", ""},
        {"dots in values are not keys", "[t]\nx = 1.5\nd = 1979-05-27T07:32:00.999\ny = [1.5, 2.5]\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto screened = screen_toml(c.text);
        ASSERT_TRUE(screened.has_value())
            << screened.error().message << " at " << screened.error().span.line << ":" << screened.error().span.column;
        if (!c.s.empty()) {
            EXPECT_EQ(string_value(c.text), c.s);
        } else {
            const auto parsed = parse_toml(c.text);
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        }
    }
}

struct Invalid {
    const char* name;
    std::string text;
    // A view, so the text must outlive the table: too_deep is a local declared before the cases,
    // and the others are literals.
    std::string_view message;
    std::uint32_t line;
    std::uint32_t column;
};

TEST(TomlScreen, InvalidDocumentsAreRefusedWhereTheyGoWrong) {
    const std::size_t max = kMaxValueDepth;
    const std::string too_deep = "tables and arrays may not nest deeper than 256 levels";
    // Columns count from 1, and a depth error sits on the character that opens the extra level. In
    // [a.a.a the dot before name n is at column 2n - 1, so name max + 1 gives 2 * max + 1, which
    // is 513 for 256 levels. With [[ name max is already too many and its dot is at 2 * max. Each
    // {b = takes 5 characters and the first brace is at column 5, hence 5 + 5 * max.
    const Invalid cases[] = {
        {"control character", "a = 1\n# bell \x07\n", "control character U+0007 is not allowed in a TOML document", 2,
         8},
        {"non-ASCII key", "\xC3\xA9 = 1\n", "a non-ASCII character is only allowed in a string or a comment", 1, 1},
        {"byte-order mark not at the start", "a = 1\n\xEF\xBB\xBF",
         "a non-ASCII character is only allowed in a string or a comment", 2, 1},
        {"quote in a bare value", "x = 2ms'o\n", "unexpected ''' in a value", 1, 8},
        {"backslash before non-ASCII", "s = \"a\\\xC3\xA9\"\n", "invalid escape sequence", 1, 8},
        {"blanks after a backslash, then non-ASCII", "s = \"\"\"a \\ \xC9\x86\"\"\"\n",
         "line-ending backslashes must be the last non-whitespace character on the line", 1, 10},
        {"blanks after a backslash, then ASCII", "s = \"\"\"a \\ b\"\"\"\n",
         "line-ending backslashes must be the last non-whitespace character on the line", 1, 10},
        {"invalid UTF-8 after a line-ending backslash", "s = \"\"\"\\\n\xC3(\"\"\"\n", "invalid UTF-8 in a string", 2,
         1},
        {"header one past the limit", header(max + 1), too_deep, 1, 2 * static_cast<std::uint32_t>(max) + 1},
        {"header of 2,000 components", header(2000), too_deep, 1, 2 * static_cast<std::uint32_t>(max) + 1},
        {"array of tables one past the limit", header(max, "[["), too_deep, 1, 2 * static_cast<std::uint32_t>(max)},
        {"dotted key one past the limit", join("[x]\na", repeat(".a", max), " = 1\n"), too_deep, 2,
         2 * static_cast<std::uint32_t>(max)},
        {"inline tables one past the limit", join("a = ", repeat("{b = ", max + 1), "1", repeat("}", max + 1), "\n"),
         too_deep, 1, 5 + 5 * static_cast<std::uint32_t>(max)},
        {"arrays one past the limit", join("a = ", repeat("[", max + 1), repeat("]", max + 1), "\n"), too_deep, 1,
         5 + static_cast<std::uint32_t>(max)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto screened = screen_toml(c.text);
        ASSERT_FALSE(screened.has_value());
        EXPECT_EQ(screened.error().message, c.message);
        EXPECT_EQ(screened.error().span.line, c.line);
        EXPECT_EQ(screened.error().span.column, c.column);
        // Through the document reader it is a syntax error, framed with its place.
        const auto parsed = parse_toml(c.text);
        ASSERT_FALSE(parsed.has_value());
        // rfind from position 0 can only match at the start, so this is a prefix test; the newline
        // after the column keeps column 1 from matching column 10.
        EXPECT_EQ(parsed.error().rfind(join("TOML parse error at line ", std::to_string(c.line), ", column ",
                                            std::to_string(c.column), "\n"),
                                       0),
                  0u)
            << parsed.error().substr(0, 80);
    }
}

// One mark, as Windows editors write it, is dropped; a second one is a stray character.
TEST(TomlScreen, OneByteOrderMarkIsDroppedOnce) {
    const std::string mark = "\xEF\xBB\xBF";
    EXPECT_EQ(string_value(mark + "s = \"x\"\n"), "x");
    // A mark on its own leaves an empty document, which is valid TOML.
    EXPECT_TRUE(parse_toml(mark).has_value());
    for (const std::string& marks : {mark + mark, mark + mark + mark}) {
        const auto parsed = parse_toml(marks + "s = \"x\"\n");
        ASSERT_FALSE(parsed.has_value()) << marks.size();
        EXPECT_EQ(parsed.error().rfind("TOML parse error at line 1, column 1\n", 0), 0u) << parsed.error();
        EXPECT_NE(parsed.error().find("a non-ASCII character is only allowed in a string or a comment"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace ostrelle::config
