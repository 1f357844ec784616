// White_Space trimming and lower-case mapping, as path and policy comparisons use them.
#include "base/unicode_text.h"

#include <gtest/gtest.h>

namespace ostrelle::base {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"  managed\t\r\n", "managed"},
        {"\u00A0\u3000self-service\u2029\u0085", "self-service"},  // no-break, ideographic, separators
        {"\u200Bmanaged\u200B", "\u200Bmanaged\u200B"},            // zero-width space is not White_Space
        {"a \u3000 b", "a \u3000 b"},
        {" \u2000\u200A ", ""},
        {" \xFF ", "\uFFFD"},  // invalid bytes count as U+FFFD, which stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

TEST(UnicodeText, FullLowerCaseMapsBeyondAsciiAndAsciiOnlyMapsAToZ) {
    EXPECT_EQ(to_lower_full("C:\\USERS\\\u00C9MILE\\\u0394\u0399\u039A"), "c:\\users\\\u00E9mile\\\u03B4\u03B9\u03BA");
    EXPECT_EQ(to_lower_full("\u0130STANBUL"), "i\u0307stanbul");  // the one-to-many mapping
    EXPECT_EQ(to_lower_full("\U00010400"), "\U00010428");         // outside the basic plane
    EXPECT_EQ(to_lower_full("\u00DF\u2160"), "\u00DF\u2170");     // already lower; Roman numeral
    EXPECT_EQ(to_lower_ascii("MANAGED \u00C9"), "managed \u00C9");
}

}  // namespace
}  // namespace ostrelle::base
