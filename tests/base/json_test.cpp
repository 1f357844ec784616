/*
 * Pins down the text that dump_json writes and what the parsers accept, refuse and report. Results
 * are compared mostly as exact strings, so a change of number format, key order or error wording
 * fails here. parse_json keeps the last of repeated keys, parse_json_unique_keys refuses them, and
 * parse_json_noting_repeated_keys keeps the last and names those of the outermost object. Tables
 * of cases drive the parameterized tests, and a sweep over float bit patterns checks the writer
 * against a separate search for the shortest text.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ostrelle::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct FloatText {
    float value;
    const char* text;
};

class FloatWriting : public ::testing::TestWithParam<FloatText> {};

TEST_P(FloatWriting, WritesTheShortestTextOfTheFloat) {
    const FloatText& c = GetParam();
    EXPECT_EQ(dump_json(Json(c.value)), c.text);
    EXPECT_EQ(dump_json(Json::array({c.value})), std::string("[") + c.text + "]");
}

// 0.1f is really about 0.10000000149, and the writer gives the fewest digits that read back as
// that float. Whole values such as 1.0f lose their point, but negative zero keeps it, so that it
// stays a float when read.
INSTANTIATE_TEST_SUITE_P(Json, FloatWriting,
                         ::testing::Values(FloatText{0.1f, "0.1"}, FloatText{0.65f, "0.65"}, FloatText{-0.5f, "-0.5"},
                                           FloatText{1.0f, "1"}, FloatText{0.0f, "0"}, FloatText{-0.0f, "-0.0"},
                                           FloatText{16777216.0f, "16777216"}, FloatText{1e-7f, "1e-07"},
                                           FloatText{3.4028235e38f, "3.4028235e+38"}, FloatText{1e-45f, "1e-45"},
                                           FloatText{123456.79f, "123456.79"}));

TEST(Json, NonFiniteNumbersAreWrittenAsNull) {
    const Json value = {{"nan", std::numeric_limits<float>::quiet_NaN()},
                        {"up", std::numeric_limits<float>::infinity()},
                        {"down", -std::numeric_limits<double>::infinity()},
                        {"list", {1.5f, std::numeric_limits<double>::quiet_NaN()}}};
    EXPECT_EQ(dump_json(value), R"({"nan":null,"up":null,"down":null,"list":[1.5,null]})");
}

TEST(Json, DoublesThatAreNoFloatKeepTheirPrecision) {
    EXPECT_EQ(dump_json(Json(0.1)), "0.1");
    EXPECT_EQ(dump_json(Json(0.1 + 0.2)), "0.30000000000000004");
    EXPECT_EQ(dump_json(Json(1.0 / 3.0)), "0.3333333333333333");
    EXPECT_EQ(dump_json(Json(1e300)), "1e+300");
    EXPECT_EQ(dump_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    // Integers must not pass through double, which would round this one up to
    // 18446744073709551616.
    EXPECT_EQ(dump_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// The fewest significant digits with which the float reads back, found by trying each precision.
int shortest_digits(float value) {
    // Nine significant digits are enough for a finite float, so the 0 after the loop is left for
    // NaN, which equals nothing.
    for (int digits = 1; digits <= 9; ++digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*e", digits - 1, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) return digits;
    }
    return 0;
}

// Digits of the text's mantissa without the zeros that only place the point.
int significant_digits(const std::string& text) {
    // "1.5e-07" counts 2 from "15", and "0.001" counts 1. Without an exponent, find gives npos and
    // the whole text is taken.
    std::string digits;
    for (const char ch : text.substr(0, text.find('e'))) {
        if (ch >= '0' && ch <= '9') digits += ch;
    }
    // Text of zeros alone ends up empty, since both searches give npos: the first erase clears it,
    // and npos + 1 wraps to 0 in the second.
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    return static_cast<int>(digits.size());
}

TEST(Json, FloatsAcrossTheRangeReadBackFromTheShortestText) {
    // A stride that visits every exponent and many mantissas of positive and negative floats.
    for (std::uint64_t bits = 1; bits < 0xFF800000u; bits += 40'009) {
        // The walk starts at 1 and steps over 0x80000000, so it meets neither form of zero, for
        // which the two digit counts would differ (0 against 1). It ends below the bits of
        // negative infinity. Each exponent spans 2^23 patterns, about 209 steps.
        const auto pattern = static_cast<std::uint32_t>(bits);
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = dump_json(Json(value));
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(significant_digits(text), shortest_digits(value)) << text;
    }
}

TEST(Json, KeyOrderAndLayoutFollowInsertion) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = Json::array({true, nullptr, "x"});
    value["mid"] = Json::object({{"inner", Json::array()}, {"empty", Json::object()}});
    EXPECT_EQ(dump_json(value), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{"inner":[],"empty":{}}})");
    // Without floats the indented layout is nlohmann's, so files stay as they were written before.
    EXPECT_EQ(dump_json(value, 2), value.dump(2));
    EXPECT_EQ(dump_json(value, 4), value.dump(4));
}

TEST(Json, StringsAreEscapedAndInvalidUtf8IsReplaced) {
    // The NUL is added as a char, since a literal would end at it when made into a std::string.
    const std::string text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f") + "\u00E9\u20AC\U0001F600" + '\0';
    EXPECT_EQ(dump_json(Json(text)), Json(text).dump());
    // The expected text is spelled out here, because nlohmann's dump() throws on invalid UTF-8 by
    // default. The literal is split since the b would be read as a further hex digit of the
    // escape.
    EXPECT_EQ(dump_json(Json(std::string("a\xFF"
                                         "b"))),
              "\"a\uFFFDb\"");
    EXPECT_EQ(dump_json(Json::object({{std::string("k\xC0"), 1}})), "{\"k\uFFFD\":1}");
}

TEST(Json, ParsedFloatsAreWrittenAsTheyWereRead) {
    const auto value = parse_json(R"({"volume":0.65,"levels":[0.1,1e-07,-3.5]})");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ((*value)["volume"].get<float>(), 0.65f);
    EXPECT_EQ(dump_json(*value), R"({"volume":0.65,"levels":[0.1,1e-07,-3.5]})");
}

TEST(Json, NegativeZeroKeepsItsSignThroughWritingAndReading) {
    const auto value = parse_json(dump_json(Json::array({-0.0f, -0.0})));
    ASSERT_TRUE(value) << value.error().message();
    for (const Json& element : *value) {
        // A plain -0 would be read as an integer and lose its sign, hence the check of the type
        // before the sign.
        ASSERT_TRUE(element.is_number_float());
        EXPECT_TRUE(std::signbit(element.get<double>()));
    }
}

TEST(Json, RepeatedKeyKeepsTheLastValueAtItsFirstPlace) {
    const auto value = parse_json(R"({"a":1,"b":2,"a":{"c":3}})");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(dump_json(*value), R"({"a":{"c":3},"b":2})");
}

struct BadText {
    const char* name;
    std::string text;
    const char* fragment;
};

class MalformedJson : public ::testing::TestWithParam<BadText> {};

TEST_P(MalformedJson, IsRefusedWithThePlaceOfTheFault) {
    const BadText& c = GetParam();
    for (const auto& parse : {parse_json, parse_json_unique_keys}) {
        const auto result = parse(c.text);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message(), StartsWith("parse error at line "));
        EXPECT_THAT(result.error().message(), HasSubstr(c.fragment));
    }
}

// Lines and columns count from 1, and a fault at the end of the text lies one past its last
// character: the six characters of {"a":1 give column 7. An overflowing number is reported at its
// last digit, so [1e400] gives column 6.
INSTANTIATE_TEST_SUITE_P(Json, MalformedJson,
                         ::testing::Values(BadText{"empty", "", "line 1, column 1"},
                                           BadText{"unclosed", "{\"a\":1", "line 1, column 7"},
                                           BadText{"trailing_comma", "[1,]", "line 1, column 4"},
                                           BadText{"trailing_content", "{} {}", "line 1, column 4"},
                                           BadText{"comment", "/* c */ 1", "line 1, column 1"},
                                           BadText{"single_quotes", "{'a':1}", "line 1, column 2"},
                                           BadText{"second_line", "{\n  \"a\" 1}", "line 2, column 7"},
                                           BadText{"nan", "[NaN]", "line 1, column 2"},
                                           BadText{"invalid_utf8", "[\"a\xFF\"]", "line 1, column 4"},
                                           BadText{"number_overflow", "[1e400]", "line 1, column 6"},
                                           BadText{"number_overflow_second_line", "[0,\n 1e400]", "line 2, column 6"},
                                           // The parser alone would stop at a NUL byte as at the end.
                                           BadText{"nul_after_number", std::string("123\0", 4), "line 1, column 4"},
                                           BadText{"nul_then_more", std::string("{}\0{}", 5), "line 1, column 3"},
                                           BadText{"nul_in_string", std::string("[\"a\0\"]", 6), "line 1, column 4"},
                                           BadText{"nul_second_line", std::string("[1,\n2]\0", 8), "line 2, column 3"}),
                         [](const auto& test) { return std::string(test.param.name); });

struct DuplicateKey {
    const char* name;
    const char* text;
    const char* error;
};

class DuplicateKeys : public ::testing::TestWithParam<DuplicateKey> {};

TEST_P(DuplicateKeys, AreRefusedWithTheObjectPath) {
    const DuplicateKey& c = GetParam();
    const auto result = parse_json_unique_keys(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // The plain parser takes the same text, which shows that the repeated key is what the strict
    // one refused.
    EXPECT_TRUE(parse_json(c.text));
}

// The path is a JSON Pointer: empty for the root, array elements by index from 0, ~ written as ~0
// and / as ~1, so the key a/b~ becomes /a~1b~0. The key itself is quoted and escaped as in JSON.
INSTANTIATE_TEST_SUITE_P(
    Json, DuplicateKeys,
    ::testing::Values(
        DuplicateKey{"top_level", R"({"a":1,"b":2,"a":3})", R"(duplicate key "a" in the object at "")"},
        DuplicateKey{"in_array", R"({"x":[{"k":1},{"k":1,"k":2}]})", R"(duplicate key "k" in the object at "/x/1")"},
        DuplicateKey{"escaped_path", R"({"a/b~":{"n":{},"n":{}}})", R"(duplicate key "n" in the object at "/a~1b~0")"},
        DuplicateKey{"quoted_key", R"({"\"\n":1,"\"\n":2})", R"(duplicate key "\"\n" in the object at "")"}),
    [](const auto& test) { return std::string(test.param.name); });

// Keys must be remembered separately for each open object: k occurs in sibling objects, in array
// elements and in the outermost object itself.
TEST(Json, UniqueKeysParserKeepsOrderAndAllowsAKeyInDifferentObjects) {
    const auto value = parse_json_unique_keys(R"({"z":{"k":1},"a":{"k":2},"k":[{"k":3},{"k":4}]})");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(dump_json(*value), R"({"z":{"k":1},"a":{"k":2},"k":[{"k":3},{"k":4}]})");
}

TEST(Json, RepeatedKeysOfTheOutermostObjectAreNamedOnce) {
    const auto parsed = parse_json_noting_repeated_keys(R"({"a":1,"b":{"k":1,"k":2},"a":2,"c":[{"d":1,"d":1}],"a":3,"b":4})");
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The key a comes three times and is named once; the repeated k and d lie in nested objects
    // and are left out.
    EXPECT_EQ(parsed->repeated_keys, (std::vector<std::string>{"a", "b"}));
    // The last value wins at the key's first place, so the object under b gives way to 4, and the
    // nested d collapses as well.
    EXPECT_EQ(dump_json(parsed->value), R"({"a":3,"b":4,"c":[{"d":1}]})");

    const auto plain = parse_json_noting_repeated_keys(R"([{"a":1,"a":2}])");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_TRUE(plain->repeated_keys.empty());
    EXPECT_FALSE(parse_json_noting_repeated_keys(R"({"a":1} x)"));
}

TEST(Json, NestingIsBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    for (const auto& parse : {parse_json, parse_json_unique_keys}) {
        const auto deepest = parse(nested(kMaxJsonDepth));
        ASSERT_TRUE(deepest) << deepest.error().message();
        EXPECT_EQ(dump_json(*deepest), nested(kMaxJsonDepth));

        const auto too_deep = parse(nested(kMaxJsonDepth + 1));
        ASSERT_FALSE(too_deep);
        // The text spells out 256, so it has to change together with kMaxJsonDepth.
        EXPECT_EQ(too_deep.error().message(), "JSON nesting deeper than 256 levels");
        // An object counts as a level too: one object around 256 arrays makes 257.
        EXPECT_FALSE(parse("{\"a\":" + nested(kMaxJsonDepth) + "}"));
    }
}

}  // namespace
}  // namespace ostrelle::base
