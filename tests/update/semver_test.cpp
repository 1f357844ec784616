/*
 * Checks three separate views of a version string: strict parsing into fields, ordering of parsed
 * versions, and a looser equality that works on raw text. Ordering needs input that parses,
 * whereas equality also accepts text that is no full version, such as "3.4" or "latest".
 */
#include <gtest/gtest.h>

#include "update/semver.h"

namespace ostrelle::update {
namespace {

TEST(Semver, Parses) {
    // A hyphen inside an identifier does not split it, and the build part may have leading zeros,
    // unlike a numeric pre-release part such as "01" below.
    auto v = parse_semver("1.20.3-rc.1.x-y+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, "build.007");
}

TEST(Semver, RefusesWhatIsNotAVersion) {
    // The long number is 2^64, one more than an unsigned 64-bit integer holds, so overflow is
    // refused rather than wrapped.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                             "1.2.3-a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.-3", "+1.2.3",
                             "18446744073709551616.0.0", "1.2.3+b..c"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
}

TEST(Semver, PrecedenceFollowsSemVer) {
    // Each is lower than the next.
    const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0"};
    // Only neighbours are compared. Numeric parts compare as numbers, so beta.2 comes before
    // beta.11.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(compare_precedence(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])) < 0)
            << ordered[i] << " < " << ordered[i + 1];
    }
    EXPECT_TRUE(compare_precedence(*parse_semver("3.3.0+build"), *parse_semver("3.3.0")) == 0);
}

TEST(Semver, VersionsEqual) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Leading v's in either case are dropped, then the rest must match exactly, build included.
    // That is why "" equals "v", and why "3.4" differs from "3.4.0".
    const Case cases[] = {
        {"3.4.0", "3.4.0", true},
        {"v3.4.0", "3.4.0", true},
        {"vVv3.4.0", "V3.4.0", true},
        {"3.4.0+build", "3.4.0", false},
        {"3.4.0+build", "v3.4.0+build", true},
        {"3.4.0-rc.1", "3.4.0", false},
        {"3.4", "3.4", true},
        {"3.4", "3.4.0", false},
        {"v3.4", "3.4", true},
        {" 3.4.0", "3.4.0", false},
        {"3.4.0 ", "3.4.0", false},
        {"latest", "latest", true},
        {"", "v", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versions_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(versions_equal(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

}  // namespace
}  // namespace ostrelle::update
