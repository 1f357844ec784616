/*
 * Checks base64_encode and base64_decode in three ways: against fixed pairs in both directions, by
 * round trips over many lengths, and with malformed text that must be refused. Two tables feed the
 * parameterised tests, so a new case is one more row. Refusals are compared by their full message,
 * which ties the tests to the decoder's wording, its offsets and the order of its checks.
 */
#include "base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelle::base {
namespace {

// The conversion is modulo 256, so a char such as \xFB becomes 0xFB even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

struct Vector {
    std::string plain;
    std::string encoded;
};

class Base64Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodeAndDecode) {
    const Vector& c = GetParam();
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
    const auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes_of(c.plain));
}

// RFC 4648 section 10, and the two characters beyond the letters and digits.
INSTANTIATE_TEST_SUITE_P(Base64, Base64Vectors,
                         ::testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                           Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="},
                                           Vector{"fooba", "Zm9vYmE="}, Vector{"foobar", "Zm9vYmFy"},
                                           Vector{"\xFB\xEF\xBE", "++++"}, Vector{"\xFB\xFF", "+/8="}));

TEST(Base64, EveryByteValueAtEveryPositionRoundTrips) {
    std::vector<std::uint8_t> bytes;
    // Makes 770 bytes. As 7 is odd, each full block of 256 holds every byte value once, and i /
    // 256 shifts the sequence from block to block.
    for (int i = 0; i < 256 * 3 + 2; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
    // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on. All
    // three remainders modulo 3, and so all padding forms, occur.
    for (std::size_t length = 0; length <= bytes.size(); length += 1 + length / 8) {
        const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string text = base64_encode(part);
        // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        ASSERT_EQ(base64_decode(text).value(), part) << length;
    }
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct Invalid {
    const char* name;
    std::string text;
    const char* error;
};

class Base64Invalid : public ::testing::TestWithParam<Invalid> {};

TEST_P(Base64Invalid, IsRefused) {
    const Invalid& c = GetParam();
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
}

// The length is checked first: the line break is reported as length 9, while the space, in a text
// of 8, is reported by its offset. In "Zh==" the h stands for 33, binary 100001; one byte uses
// only its top two bits, so the final 1 is left over and refused.
INSTANTIATE_TEST_SUITE_P(
    Base64, Base64Invalid,
    ::testing::Values(Invalid{"unpadded", "Zg", "invalid base64: length 2 is not a multiple of 4"},
                      Invalid{"short_padding", "Zm9vYg=", "invalid base64: length 7 is not a multiple of 4"},
                      Invalid{"line_break", "Zm9v\nYmFy", "invalid base64: length 9 is not a multiple of 4"},
                      Invalid{"space", "Zm 9vYmF", "invalid base64: character 0x20 at offset 2"},
                      Invalid{"url_safe_alphabet", "Zm9-", "invalid base64: character 0x2D at offset 3"},
                      Invalid{"high_byte", "Zm9v\xC3\xA9==", "invalid base64: character 0xC3 at offset 4"},
                      Invalid{"padding_only", "====", "invalid base64: padding at offset 0 before the end"},
                      Invalid{"three_pads", "Z===", "invalid base64: padding at offset 1 before the end"},
                      Invalid{"padding_inside", "Zg==Zm8=", "invalid base64: padding at offset 2 before the end"},
                      Invalid{"bits_after_one_byte", "Zh==", "invalid base64: non-zero bits after the last byte"},
                      Invalid{"bits_after_two_bytes", "Zm9=", "invalid base64: non-zero bits after the last byte"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ostrelle::base
