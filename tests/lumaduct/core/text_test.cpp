/*
 * Checks the bounded UTF-16 formatter and the small character and search helpers next to it. Most
 * formatter cases go through format, which prints into a fixed buffer, checks the returned length
 * and narrows the text so that it can be compared with an ordinary string. Tests about the
 * capacity itself call format_text or number_to_text directly, because they need to choose the
 * buffer size and look at what was left in it.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaduct::core {
namespace {

// Needs a terminated string and keeps one char per unit, so it suits ASCII results only.
std::string narrow(const char16_t* s) {
    std::string out;
    for (; *s != 0; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

// The buffer holds 127 characters and the terminator. Comparing the returned count with the text
// length checks the return value in each case that uses this helper.
template <typename... Args>
std::string format(const char16_t* fmt, Args... args) {
    char16_t buffer[128];
    const std::uint32_t n = format_text(buffer, 128, fmt, args...);
    std::string out = narrow(buffer);
    EXPECT_EQ(n, out.size());
    return out;
}

TEST(FormatText, Conversions) {
    // The length of a counted text is in bytes, so 6 covers three UTF-16 units and prints abc. The
    // second has a length but no buffer, which prints differently from a null pointer to the
    // structure.
    const CountedText counted{6, u"abcdef"};
    const CountedText no_buffer{4, nullptr};
    struct Case {
        std::string got, want;
    };
    // Precision on a number keeps its low digits, so 1234 with .2 gives 34. The h size keeps 16
    // bits: 0x12345 becomes 0x2345, which is 9029. Width includes the prefix and sign; zero fill
    // goes after them, space fill before. A conversion that is not recognised is copied out as
    // written.
    const Case cases[] = {
        {format(u"%s%s", u"wave", u"_c"), "wave_c"},
        {format(u"%d", std::int32_t{-42}), "-42"},
        {format(u"%+d", std::int32_t{42}), "+42"},
        {format(u"%+d", std::int32_t{-42}), "-42"},
        {format(u"%u", std::uint32_t{4000000000u}), "4000000000"},
        {format(u"%#u", std::uint32_t{7}), "0n7"},
        {format(u"%x", std::uint32_t{0xBEEF}), "beef"},
        {format(u"%X", std::uint32_t{0xBEEF}), "BEEF"},
        {format(u"%#x", std::uint32_t{255}), "0xff"},
        {format(u"%#o", std::uint32_t{8}), "010"},
        {format(u"%b", std::uint32_t{5}), "101"},
        {format(u"%#b", std::uint32_t{5}), "0b101"},
        {format(u"%#y", std::uint32_t{2}), "0y10"},
        {format(u"%5d", std::int32_t{42}), "   42"},
        {format(u"%-5d|", std::int32_t{42}), "42   |"},
        {format(u"%05d", std::int32_t{-42}), "-0042"},
        {format(u"%#08x", std::uint32_t{0xab}), "0x0000ab"},
        {format(u"%#8x", std::uint32_t{0xab}), "    0xab"},
        {format(u"%*d", std::int32_t{4}, std::int32_t{7}), "   7"},
        {format(u"%.2d", std::int32_t{1234}), "34"},
        {format(u"%.*s", std::int32_t{3}, u"abcdef"), "abc"},
        {format(u"%hd", std::int32_t{0x12345}), "9029"},
        {format(u"%hd", std::int32_t{0xFFFF}), "-1"},
        {format(u"%d", std::int64_t{0x100000001}), "1"},
        {format(u"%lld", std::int64_t{-0x100000001}), "-4294967297"},
        {format(u"%I64u", std::uint64_t{0x100000000}), "4294967296"},
        {format(u"%I32u", std::uint64_t{0x100000001}), "1"},
        {format(u"%Iu", std::uint64_t{0x100000000}), "4294967296"},
        {format(u"%zx", std::uint64_t{0x123456789}), "123456789"},
        {format(u"%p", std::uint64_t{0xABC}), "abc"},
        {format(u"%P", std::uint64_t{0xABC}), "ABC"},
        {format(u"%+8p", std::uint64_t{0xABC}), "+0000abc"},
        {format(u"%c%C", u'A', 'B'), "AB"},
        {format(u"%S", "narrow"), "narrow"},
        {format(u"%s", static_cast<const char16_t*>(nullptr)), "(null)"},
        {format(u"%S", static_cast<const char*>(nullptr)), "(null)"},
        {format(u"%U", &counted), "abc"},
        {format(u"%U", static_cast<const CountedText*>(nullptr)), "(null)"},
        {format(u"%U", &no_buffer), "(*null)"},
        {format(u"%-8s|", u"ab"), "ab      |"},
        {format(u"100%%"), "100%"},
        {format(u"50%"), "50%"},
        {format(u"%.x", std::uint32_t{1}), "%.x"},
        {format(u"%5!", std::uint32_t{1}), "%5!"},
        {format(u"%q"), "%q"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The conversion stores the count through its pointer and prints nothing itself.
TEST(FormatText, CountConversionStoresCharactersSoFar) {
    std::int32_t count = -1;
    EXPECT_EQ(format(u"abc%nde", &count), "abcde");
    EXPECT_EQ(count, 3);
}

// The 20 characters are cut to 15 plus the terminator, and the result is the number stored, not
// the number wanted.
TEST(FormatText, BoundedByCapacity) {
    char16_t buffer[16];
    EXPECT_EQ(format_text(buffer, 16, u"%s%s", u"0123456789", u"abcdefghij"), 15u);
    EXPECT_EQ(narrow(buffer), "0123456789abcde");

    // Capacity 1 has room for the terminator alone. The second unit must survive both this call
    // and the one with capacity 0.
    char16_t small[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(format_text(small, 1, u"abc"), 0u);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(format_text(small, 0, u"abc"), 0u);
    EXPECT_EQ(small[1], u'x');
}

// Reading past the supplied arguments yields zero, which prints as 0 for a number and as (null)
// for a string.
TEST(FormatText, MissingArgumentsReadAsEmpty) {
    EXPECT_EQ(format(u"%d %s"), "0 (null)");
}

TEST(NumberToText, BasesAndLimits) {
    struct Case {
        std::uint64_t value;
        std::uint32_t base;
        const char* want;
    };
    // Bases 2 and 36 work, while 1 and 37 give an empty string and a length of 0.
    const Case cases[] = {{0, 10, "0"},  {1234567890, 10, "1234567890"},  {255, 16, "ff"}, {5, 2, "101"},
                          {35, 36, "z"}, {~0ull, 16, "ffffffffffffffff"}, {10, 1, ""},     {10, 37, ""}};
    for (const auto& c : cases) {
        char16_t buffer[80];
        const std::uint32_t n = number_to_text(c.value, buffer, 80, c.base);
        EXPECT_EQ(narrow(buffer), c.want) << c.value << " base " << c.base;
        EXPECT_EQ(n, std::string(c.want).size());
    }
    // 123 needs four units with its terminator. Unlike format_text, a number that does not fit is
    // dropped whole, leaving an empty string.
    char16_t tight[3];
    EXPECT_EQ(number_to_text(123, tight, 3, 10), 0u);
    EXPECT_EQ(tight[0], 0);
}

TEST(CharacterTests, DigitsLettersSetsAndSearch) {
    EXPECT_TRUE(is_decimal_digit(u'0'));
    EXPECT_TRUE(is_decimal_digit(u'9'));
    EXPECT_FALSE(is_decimal_digit(u'a'));
    EXPECT_TRUE(is_ascii_letter(u'Z'));
    EXPECT_TRUE(is_ascii_letter(u'a'));
    EXPECT_FALSE(is_ascii_letter(u'{'));
    EXPECT_FALSE(is_ascii_letter(u'\u00e9'));

    // A null set means blanks such as space and tab. The terminator is in no set, although
    // find_char does find it at the end of the text.
    EXPECT_TRUE(char_in_set(u' ', nullptr));
    EXPECT_TRUE(char_in_set(u'\t', nullptr));
    EXPECT_FALSE(char_in_set(u'x', nullptr));
    EXPECT_TRUE(char_in_set(u'b', u"abc"));
    EXPECT_FALSE(char_in_set(0, u"abc"));
    EXPECT_FALSE(char_in_set(0, nullptr));

    const char16_t* text = u"wave_c";
    EXPECT_EQ(wide_length(text), 6u);
    EXPECT_EQ(find_char(text, u'_'), text + 4);
    EXPECT_EQ(find_char(text, 0), text + 6);
    EXPECT_EQ(find_char(text, u'z'), nullptr);
}

TEST(TextSearch, CountedEqualityAndSubstrings) {
    // The count alone bounds this name, and the extra X shows whether a comparison reads beyond
    // it.
    const char16_t name[] = {u'w', u'a', u'v', u'e', u'_', u'c', u'X'};  // not terminated
    EXPECT_TRUE(text_equals(name, 6, u"wave_c"));
    EXPECT_FALSE(text_equals(name, 6, u"wave_cX")) << "the other text is longer";
    EXPECT_FALSE(text_equals(name, 7, u"wave_c")) << "the other text is shorter";
    EXPECT_FALSE(text_equals(name, 6, u"Wave_c")) << "letter case counts";
    EXPECT_TRUE(text_equals(name, 0, u""));

    // The prefix before root is eight units long, which gives the first expected index. An empty
    // needle is reported as not found, unlike with the standard string search.
    const std::u16string text = u"{1}.\\\\?\\root#media#0000#{6994ad04}\\wave_c";
    const auto find = [&](const std::u16string& needle) {
        return find_text(text.data(), static_cast<std::uint32_t>(text.size()), needle.data(),
                         static_cast<std::uint32_t>(needle.size()));
    };
    EXPECT_EQ(find(u"root#media#0000"), 8);
    EXPECT_EQ(find(u"\\wave_c"), static_cast<std::int32_t>(text.size() - 7));
    EXPECT_EQ(find(u"\\wave_r"), -1);
    EXPECT_EQ(find(u""), -1);
    EXPECT_EQ(find(text + u"x"), -1) << "a needle longer than the text";
    EXPECT_EQ(ascii_lower(u'R'), u'r');
    EXPECT_EQ(ascii_lower(u'#'), u'#');
    EXPECT_EQ(ascii_lower(u'\u00c9'), u'\u00c9');
}

}  // namespace
}  // namespace lumaduct::core
