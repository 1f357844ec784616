/*
 * Checks the conversions between UTF-8, UTF-16 and UTF-32 in their strict and lossy forms, and
 * path_text. Strict calls return a value or an error that names the place and kind of the first
 * fault; lossy calls put U+FFFD where the input is ill-formed. Tables of well-formed and
 * ill-formed text hold expected results, and loops over the scalar values and the two-byte strings
 * cover what tables cannot. Many checks set one function's result against another's, so a fault in
 * one can show up in a test of the other.
 */
#include "base/utf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrelle::base {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct WellFormed {
    const char* name;
    // A std::string rather than a pointer, so that the NUL in ascii_with_nul is part of the text.
    std::string utf8;
    std::u16string utf16;
};

class WellFormedText : public ::testing::TestWithParam<WellFormed> {};

TEST_P(WellFormedText, ConvertsBothWaysStrictAndLossyAlike) {
    const WellFormed& c = GetParam();
    EXPECT_EQ(utf8_to_utf16(c.utf8).value(), c.utf16);
    EXPECT_EQ(utf8_to_utf16_lossy(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16).value(), c.utf8);
    EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.utf8);
    EXPECT_TRUE(validate_utf8(c.utf8));
    EXPECT_EQ(utf8_lossy(c.utf8), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Utf, WellFormedText,
    ::testing::Values(WellFormed{"empty", "", u""}, WellFormed{"ascii_with_nul", "a\0b"s, u"a\0b"s},
                      WellFormed{"two_byte_bounds", "\u0080\u07FF", u"\u0080\u07FF"},
                      WellFormed{"three_byte_bounds", "\u0800\uFFFF", u"\u0800\uFFFF"},
                      WellFormed{"around_surrogates", "\uD7FF\uE000", u"\uD7FF\uE000"},
                      WellFormed{"four_byte_bounds", "\U00010000\U0010FFFF", u"\U00010000\U0010FFFF"},
                      WellFormed{"mixed", "Gr\u00FC\u00DFe \u20AC \U0001F600", u"Gr\u00FC\u00DFe \u20AC \U0001F600"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Utf, EveryScalarValueRoundTripsWithItsEncodedLength) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are no scalar values, and the strict conversion would refuse them.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::u16string utf16;
        if (cp < 0x10000) {
            utf16 += static_cast<char16_t>(cp);
        } else {
            // The pair is built by hand, as a check independent of the code under test. For
            // U+1F600, 0xF600 remains after the subtraction; its top bits 0x3D give 0xD83D and its
            // low ten bits 0x200 give 0xDE00.
            utf16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            utf16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        const std::size_t expected_length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        const auto utf8 = utf16_to_utf8(utf16);
        ASSERT_TRUE(utf8) << std::hex << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(utf8->size(), expected_length) << std::hex << static_cast<std::uint32_t>(cp);
        const auto back = utf8_to_utf16(*utf8);
        ASSERT_TRUE(back) << std::hex << static_cast<std::uint32_t>(cp) << ": " << back.error().message();
        ASSERT_EQ(*back, utf16) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

// Ill-formed UTF-8: the lossy form has one U+FFFD per maximal ill-formed subpart, and the strict form
// reports the first fault where its sequence starts.
struct IllFormed8 {
    const char* name;
    std::string bytes;
    std::u16string lossy;
    std::string error;
};

class IllFormedUtf8 : public ::testing::TestWithParam<IllFormed8> {};

TEST_P(IllFormedUtf8, IsReplacedOrRefused) {
    const IllFormed8& c = GetParam();
    EXPECT_EQ(utf8_to_utf16_lossy(c.bytes), c.lossy);
    // The expected UTF-8 comes from the expected UTF-16, so the table needs one lossy column for
    // both forms.
    EXPECT_EQ(utf8_lossy(c.bytes), utf16_to_utf8(c.lossy).value());
    // The way through code points must end in the same text, which holds the UTF-32 functions to
    // the same number of replacements.
    EXPECT_EQ(utf32_to_utf8_lossy(utf8_to_utf32_lossy(c.bytes)), utf8_lossy(c.bytes));

    const auto strict = utf8_to_utf16(c.bytes);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), c.error);
    const auto validated = validate_utf8(c.bytes);
    ASSERT_FALSE(validated);
    // Validating alone must report the same fault in the same words as converting.
    EXPECT_EQ(validated.error().message(), c.error);
}

// A subpart is the longest start of a sequence that could still have become well-formed. F0 9F 98
// is such a start and gives one U+FFFD, while E0 allows A0 to BF next, so in E0 80 AF each byte is
// replaced by itself, giving three. Some literals are split because the b or A that follows would
// be read as a further hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Utf, IllFormedUtf8,
    ::testing::Values(
        IllFormed8{"lone_continuation", "a\x80z", u"a\uFFFDz", "invalid UTF-8 at byte 1: unexpected continuation byte"},
        IllFormed8{"overlong_two_byte", "\xC0\xAF", u"\uFFFD\uFFFD", "invalid UTF-8 at byte 0: overlong encoding"},
        IllFormed8{"overlong_three_byte", "ab\xE0\x80\xAF", u"ab\uFFFD\uFFFD\uFFFD",
                   "invalid UTF-8 at byte 2: overlong encoding"},
        IllFormed8{"overlong_four_byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD",
                   "invalid UTF-8 at byte 0: overlong encoding"},
        IllFormed8{"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD",
                   "invalid UTF-8 at byte 0: encoded surrogate"},
        IllFormed8{"above_max_after_F4", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD",
                   "invalid UTF-8 at byte 0: code point above U+10FFFF"},
        IllFormed8{"above_max_lead", "\xF5\x80", u"\uFFFD\uFFFD", "invalid UTF-8 at byte 0: code point above U+10FFFF"},
        IllFormed8{"never_used_byte", "x\xFF", u"x\uFFFD", "invalid UTF-8 at byte 1: byte that never occurs in UTF-8"},
        IllFormed8{"bad_byte_then_truncated",
                   "a\xFF"
                   "b\xE2\x82",
                   u"a\uFFFDb\uFFFD", "invalid UTF-8 at byte 1: byte that never occurs in UTF-8"},
        IllFormed8{"truncated_at_end", "ok\xF0\x9F\x98", u"ok\uFFFD",
                   "invalid UTF-8 at byte 2: sequence truncated by the end of the text"},
        IllFormed8{"interrupted_by_ascii",
                   "\xE2\x82"
                   "A",
                   u"\uFFFDA", "invalid UTF-8 at byte 0: incomplete sequence"},
        IllFormed8{"interrupted_by_lead", "\xC2\xC2\xA9", u"\uFFFD\u00A9",
                   "invalid UTF-8 at byte 0: incomplete sequence"},
        // The example of the Unicode standard's chapter 3 for maximal subparts.
        IllFormed8{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", "invalid UTF-8 at byte 1: incomplete sequence"}),
    [](const auto& test) { return std::string(test.param.name); });

struct IllFormed16 {
    const char* name;
    std::u16string units;
    std::u16string lossy;
    std::string error;
};

class IllFormedUtf16 : public ::testing::TestWithParam<IllFormed16> {};

TEST_P(IllFormedUtf16, IsReplacedOrRefused) {
    const IllFormed16& c = GetParam();
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), utf16_to_utf8(c.lossy).value());
    const auto strict = utf16_to_utf8(c.units);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Utf, IllFormedUtf16,
                         ::testing::Values(IllFormed16{"high_at_end", u"ab\xD83D", u"ab\uFFFD",
                                                       "invalid UTF-16 at index 2: unpaired high surrogate 0xD83D"},
                                           IllFormed16{"high_before_text", u"\xD83Dx", u"\uFFFDx",
                                                       "invalid UTF-16 at index 0: unpaired high surrogate 0xD83D"},
                                           IllFormed16{"lone_low", u"x\xDE00", u"x\uFFFD",
                                                       "invalid UTF-16 at index 1: unpaired low surrogate 0xDE00"},
                                           IllFormed16{"reversed_pair", u"\xDE00\xD83D", u"\uFFFD\uFFFD",
                                                       "invalid UTF-16 at index 0: unpaired low surrogate 0xDE00"},
                                           IllFormed16{"high_then_pair", u"\xD83D\xD83D\xDE00", u"\uFFFD\U0001F600",
                                                       "invalid UTF-16 at index 0: unpaired high surrogate 0xD83D"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Utf, CodePointsLossy) {
    EXPECT_EQ(utf8_to_utf32_lossy(""), U"");
    EXPECT_EQ(utf8_to_utf32_lossy("a\u00E9\u20AC\U0001F600"), U"a\u00E9\u20AC\U0001F600");
    // F1 80 80, E1 80 and C2 are three unfinished sequences, each with one replacement before the
    // b.
    EXPECT_EQ(utf8_to_utf32_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62"), U"a\uFFFD\uFFFD\uFFFDb");
    EXPECT_EQ(utf32_to_utf8_lossy(U"a\u00E9\U0001F600"), "a\u00E9\U0001F600");
    // What UTF-8 cannot hold: surrogates and values above U+10FFFF.
    const std::u32string unencodable{0xD800, U'x', 0xDFFF, 0x110000};
    EXPECT_EQ(utf32_to_utf8_lossy(unencodable), "\uFFFDx\uFFFD\uFFFD");
}

TEST(Utf, LossyOutputIsAlwaysWellFormed) {
    // Every two-byte input: whatever the lossy conversions make of it must pass the strict ones.
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            // Braces make a string of these two bytes; parentheses would read them as a count and
            // a fill character.
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            const std::string repaired = utf8_lossy(bytes);
            ASSERT_TRUE(validate_utf8(repaired)) << first << " " << second;
            // Ties the two lossy forms together: repairing and then converting strictly equals
            // converting lossily at once.
            ASSERT_EQ(utf8_to_utf16(repaired).value(), utf8_to_utf16_lossy(bytes)) << first << " " << second;
        }
    }
}

// A path that the system holds but that is not Unicode still reads as text rather than throwing
// (std::filesystem::path::u8string throws on Windows for an unpaired surrogate).
TEST(Utf, PathTextIsUtf8AndNeverFails) {
    // The u8 literal makes the path from UTF-8 on both systems; a narrow literal would be read in
    // the active code page on Windows.
    EXPECT_EQ(path_text(std::filesystem::path(u8"C:/Users/Zo\u00eb/caf\u00e9 \u97f3")),
              "C:/Users/Zo\u00eb/caf\u00e9 \u97f3");
    // A stray byte on Linux, an unpaired surrogate on Windows.
    using Char = std::filesystem::path::value_type;
    // Built from native units, so the fault reaches the path without a conversion that could
    // refuse or repair it.
    std::filesystem::path::string_type broken;
    broken += static_cast<Char>('a');
    // One-byte units get 0xFF, which occurs in no UTF-8; wider ones get a high surrogate that the
    // b leaves unpaired.
    broken += static_cast<Char>(sizeof(Char) == 1 ? 0xFF : 0xD800);
    broken += static_cast<Char>('b');
    EXPECT_EQ(path_text(std::filesystem::path(broken)), "a\uFFFDb");
}

}  // namespace
}  // namespace ostrelle::base
