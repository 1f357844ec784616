// "update-config.json": its exact bytes, RFC 3339 times, invalid files, and loading that never fails.
#include <gtest/gtest.h>

#include "config/temp_dir.h"
#include "logging/log.h"
#include "platform/files.h"
#include "platform/native_platform.h"
#include "update/update_config.h"

namespace ostrelle::update {
namespace {

using config::testing::read_bytes;
using config::testing::TempDir;
using config::testing::write_bytes;
using logging::Level;

constexpr std::string_view kTarget = "ostrelle::update::checker";

// Takes the time of day as a duration from midnight UTC, so 8h + 30min + 5s + 250ms on 1 May
// stands for 08:30:05.250Z that day.
UtcTimestamp at(int y, unsigned m, unsigned d, std::chrono::nanoseconds time_of_day) {
    return UtcTimestamp{std::chrono::sys_days(std::chrono::year(y) / m / d), time_of_day};
}

TEST(UpdateConfigFile, WrittenBytes) {
    using namespace std::chrono_literals;
    // Absent values are written as null instead of being left out, and no newline follows the
    // closing brace.
    EXPECT_EQ(write_update_config({}), "{\n  \"version\": 1,\n  \"skipped_version\": null,\n  \"last_check\": null\n}");
    EXPECT_EQ(write_update_config({7, "3.4.0 \"beta\"\\", at(2024, 5, 1, 8h + 30min + 5s + 250ms)}),
              "{\n  \"version\": 7,\n  \"skipped_version\": \"3.4.0 \\\"beta\\\"\\\\\",\n"
              "  \"last_check\": \"2024-05-01T08:30:05.250Z\"\n}");
}

TEST(UpdateConfigFile, TimesReadWithAnyOffsetAndWriteAsUtc) {
    // The offset is subtracted to get UTC: 23:30-01:00 becomes 00:30 of the next day, and
    // 00:30+01:00 on 1 March 2024 falls back to 29 February, a leap day. Fractions come out with
    // three, six or nine digits, so .5 gives .500 and .000 disappears; a tenth digit is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T23:30:00-01:00", "2024-05-02T00:30:00Z"},
        {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
        {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
    };
    for (const auto& [text, written] : cases) {
        auto time = parse_rfc3339(text);
        ASSERT_TRUE(time) << text;
        EXPECT_EQ(format_rfc3339_utc(*time), written) << text;
    }
    // Two of these have valid fields and fail on the result: 9999-12-31T23:59:59-01:00 would lie
    // in year 10000 in UTC, and 0000-01-01T00:00:00+01:00 in the year before 0. A leap second
    // (:60), hour 24 and a missing offset are refused too.
    for (const char* text : {"2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-02-30T10:00:00Z",
                             "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
                             "2024-05-01T10:00:60Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+2:00",
                             "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00Zjunk", "9999-12-31T23:59:59-01:00",
                             "0000-01-01T00:00:00+01:00", "24-05-01T10:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}

TEST(UpdateConfigFile, ReadsValidFiles) {
    using namespace std::chrono_literals;
    struct Case {
        const char* text;
        UpdateConfig expected;
    };
    // Only version is required, keys may come in any order, and unknown ones are passed over.
    // 4294967295 is the largest version that fits in 32 bits.
    const Case cases[] = {
        {R"({"version":1})", {1, std::nullopt, std::nullopt}},
        {R"({"last_check":null,"skipped_version":"3.4.0","version":4294967295,"extra":[1,{"a":2}]})",
         {4294967295u, "3.4.0", std::nullopt}},
        {" \n{\"version\":0,\"skipped_version\":\"\",\"last_check\":\"2024-05-01T10:00:00+02:00\"}\n\t",
         {0, "", at(2024, 5, 1, 8h)}},
    };
    for (const auto& c : cases) {
        auto config = parse_update_config(c.text);
        // The text after << is evaluated only when the assertion fails, so error() is asked only
        // of a failed parse.
        ASSERT_TRUE(config) << c.text << ": " << config.error().chain();
        EXPECT_EQ(*config, c.expected) << c.text;
    }
}

TEST(UpdateConfigFile, RefusesInvalidFiles) {
    // The version must be written as a plain integer from 0 to 4294967295: 4294967296 is one too
    // many, and 1.0 is refused although its value is 1. A repeated version, a wrong type, a bad
    // time or further text behind the object makes the file invalid as a whole.
    for (const char* text : {
             R"({"skipped_version":"3.4.0"})",
             R"({"version":1,"version":1})",
             R"({"version":-1})",
             R"({"version":4294967296})",
             R"({"version":1.0})",
             R"({"version":"1"})",
             R"({"version":1,"skipped_version":340})",
             R"({"version":1,"last_check":"yesterday"})",
             R"({"version":1,"last_check":1714550400})",
             R"({"version":1} x)",
             R"({"version":1}{})",
             R"([1])",
             R"({"version":1,})",
             "",
         }) {
        EXPECT_FALSE(parse_update_config(text)) << text;
    }
}

// gtest builds a new fixture for each test, so no file or log record carries over from one to the
// next; the tests that count records depend on that.
class UpdateConfigStore : public ::testing::Test {
protected:
    TempDir dir_;
    platform::Files& files_ = ostrelle::testing::native_platform().files;
    logging::LogCapture log_;

    std::filesystem::path file() const { return dir_ / kUpdateConfigFileName; }
};

TEST_F(UpdateConfigStore, MissingFileGivesDefaultsWithADebugLine) {
    EXPECT_EQ(load_update_config(files_, dir_.path()), UpdateConfig{});
    EXPECT_EQ(log_.count(Level::Debug, kTarget, "Update config not found, using defaults"), 1u);
    // A total of one shows that a missing file brings no warning beside the debug line.
    ASSERT_EQ(log_.records().size(), 1u);
}

TEST_F(UpdateConfigStore, SkippingWithoutAFileWritesTheDefaultsAndTheVersion) {
    ASSERT_TRUE(save_update_config(files_, dir_.path(), {1, "3.4.0", std::nullopt}));
    EXPECT_EQ(read_bytes(file()), "{\n  \"version\": 1,\n  \"skipped_version\": \"3.4.0\",\n  \"last_check\": null\n}");
    auto loaded = load_update_config(files_, dir_.path());
    EXPECT_EQ(loaded.skipped_version, "3.4.0");
    EXPECT_EQ(log_.count(Level::Debug, kTarget, "Loaded update config (skipped_version=Some(\"3.4.0\"))"), 1u);
}

TEST_F(UpdateConfigStore, UnreadableAndInvalidFilesGiveDefaultsWithTheirWarnings) {
    // The byte 0xff can't occur in UTF-8, so this file already fails at reading; the next one is
    // proper JSON and fails at parsing, because version is missing.
    write_bytes(file(), "{\"version\":1,\"skipped_version\":\"\xff\"}");
    EXPECT_EQ(load_update_config(files_, dir_.path()), UpdateConfig{});
    write_bytes(file(), R"({"skipped_version":"3.4.0"})");
    EXPECT_EQ(load_update_config(files_, dir_.path()), UpdateConfig{});

    const auto records = log_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to read update config, using defaults: ")) << records[0].message;
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_TRUE(records[1].message.starts_with("Failed to parse update config, using defaults: ")) << records[1].message;
}

TEST_F(UpdateConfigStore, ValuesSurviveARewriteAndUnknownKeysDoNot) {
    // UpdateConfig has no place for extra, so the rewrite loses it. The time is kept as an
    // instant, not as text, and so comes back in UTC: 10:00+02:00 is 08:00Z.
    write_bytes(file(), R"({"version":7,"extra":true,"last_check":"2024-05-01T10:00:00+02:00"})");
    auto config = load_update_config(files_, dir_.path());
    config.skipped_version = "3.4.0";
    ASSERT_TRUE(save_update_config(files_, dir_.path(), config));
    EXPECT_EQ(read_bytes(file()), "{\n  \"version\": 7,\n  \"skipped_version\": \"3.4.0\",\n"
                                  "  \"last_check\": \"2024-05-01T08:00:00Z\"\n}");
}

}  // namespace
}  // namespace ostrelle::update
