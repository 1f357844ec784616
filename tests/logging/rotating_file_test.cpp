// The log file and its rotation on the files of this build (real files on both machines).
#include "logging/rotating_file.h"

#include <gtest/gtest.h>

#include "platform/native_platform.h"
#include "support.h"

namespace ostrelle::logging {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using testing::write_file_of_size;
namespace fs = std::filesystem;

platform::Files& files() {
    return ostrelle::testing::native_platform().files;
}

// The log folder's files by suffix ("" for the live file), each holding its own original name, so
// that a rotation's moves can be read back from the contents.
using Files = std::map<std::string, std::string>;

void lay_out(const fs::path& dir, const std::vector<std::string>& suffixes) {
    for (const auto& s : suffixes) write_file(dir / ("ostrelle.log" + s), "was" + (s.empty() ? "live" : s));
}

Files contents(const fs::path& dir) {
    Files found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        found[name.substr(std::string("ostrelle.log").size())] = read_file(entry.path());
    }
    return found;
}

struct RotationCase {
    const char* name;
    std::vector<std::string> before;
    Files after;
};

class RotateLogFiles : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotateLogFiles, ShiftsBackupsAndSkipsGaps) {
    ScratchDir dir;
    lay_out(dir.path(), GetParam().before);
    ASSERT_TRUE(rotate_log_files(dir.path(), kLogFileName, kMaxLogArchives, files()));
    EXPECT_EQ(contents(dir.path()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RotateLogFiles,
    ::testing::Values(RotationCase{"all_present",
                                   {"", ".1", ".2", ".3", ".4"},
                                   {{".1", "waslive"}, {".2", "was.1"}, {".3", "was.2"}, {".4", "was.3"}}},
                      RotationCase{"gaps", {"", ".1", ".3"}, {{".1", "waslive"}, {".2", "was.1"}, {".4", "was.3"}}},
                      RotationCase{"gaps_without_live", {".1", ".3"}, {{".2", "was.1"}, {".4", "was.3"}}},
                      RotationCase{"live_only", {""}, {{".1", "waslive"}}}, RotationCase{"oldest_only", {".4"}, {}},
                      RotationCase{"nothing", {}, {}},
                      // A live file left in transit by an interrupted rotation becomes backup 1; the
                      // live file waits for the next rotation.
                      RotationCase{"left_in_transit",
                                   {"", ".rotating", ".1"},
                                   {{"", "waslive"}, {".1", "was.rotating"}, {".2", "was.1"}}}),
    [](const ::testing::TestParamInfo<RotationCase>& param) { return std::string(param.param.name); });

// A backup that cannot be removed stops the rotation; the live file is put back where it was.
TEST(RotateLogFilesFaults, StopsAtTheFirstFailureAndPutsTheLiveFileBack) {
    ScratchDir dir;
    lay_out(dir.path(), {"", ".1", ".2"});
    fs::create_directories(dir / "ostrelle.log.4" / "held");
    const auto rotated = rotate_log_files(dir.path(), kLogFileName, kMaxLogArchives, files());
    ASSERT_FALSE(rotated);
    EXPECT_FALSE(rotated.error().message().empty());
    fs::remove_all(dir / "ostrelle.log.4");
    EXPECT_EQ(contents(dir.path()), (Files{{"", "waslive"}, {".1", "was.1"}, {".2", "was.2"}}));
}

TEST(FilePrimitives, MissingCountsAsSuccessOtherErrorsDoNot) {
    ScratchDir dir;
    EXPECT_TRUE(remove_file_if_present(dir / "absent", files()));
    EXPECT_TRUE(rename_file_if_present(dir / "absent", dir / "other", files()));
    EXPECT_FALSE(fs::exists(dir / "other"));

    write_file(dir / "present", "x");
    EXPECT_TRUE(rename_file_if_present(dir / "present", dir / "moved", files()));
    EXPECT_EQ(read_file(dir / "moved"), "x");
    EXPECT_TRUE(remove_file_if_present(dir / "moved", files()));
    EXPECT_FALSE(fs::exists(dir / "moved"));

    fs::create_directories(dir / "full" / "inside");
    EXPECT_FALSE(remove_file_if_present(dir / "full", files()));
}

TEST(OpenLogFile, RotatesAtTheLimitAndAppendsBelowIt) {
    const struct {
        std::uint64_t existing;
        bool rotated;
    } cases[] = {{kMaxLogBytes - 1, false}, {kMaxLogBytes, true}, {kMaxLogBytes + 1, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        ScratchDir dir;
        write_file_of_size(dir / "ostrelle.log", c.existing);
        auto log = open_log_file(dir.path(), files(), base::steady_clock());
        ASSERT_TRUE(log) << log.error().message();
        EXPECT_EQ(fs::exists(dir / "ostrelle.log.1"), c.rotated);
        EXPECT_EQ((*log)->current_size(), c.rotated ? 0 : c.existing);
        ASSERT_TRUE((*log)->write("\n"));  // one byte: at most reaches the limit, so no rotation here
        EXPECT_EQ(fs::file_size(dir / "ostrelle.log"), (c.rotated ? 0 : c.existing) + 1);
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(dir / "ostrelle.log.1"), c.existing);
        }
    }
}

TEST(OpenLogFile, CreatesMissingFolders) {
    ScratchDir dir;
    const fs::path logs = dir / "a" / "b" / "logs";
    auto log = open_log_file(logs, files(), base::steady_clock());
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ((*log)->log_dir(), logs);
    EXPECT_EQ((*log)->max_bytes(), 5'242'880u);
    EXPECT_EQ((*log)->max_archives(), 4u);
    EXPECT_TRUE(fs::is_regular_file(logs / "ostrelle.log"));
}

TEST(OpenLogFile, FailsWhenFolderFileOrRotationIsUnusable) {
    {
        SCOPED_TRACE("a file where the folder should be");
        ScratchDir dir;
        write_file(dir / "logs", "not a folder");
        EXPECT_FALSE(open_log_file(dir / "logs", files(), base::steady_clock()));
    }
    {
        SCOPED_TRACE("a folder where the log file should be");
        ScratchDir dir;
        fs::create_directories(dir / "ostrelle.log");
        EXPECT_FALSE(open_log_file(dir.path(), files(), base::steady_clock()));
    }
    {
        SCOPED_TRACE("a rotation at open that fails");
        ScratchDir dir;
        write_file_of_size(dir / "ostrelle.log", kMaxLogBytes);
        fs::create_directories(dir / "ostrelle.log.4" / "held");
        EXPECT_FALSE(open_log_file(dir.path(), files(), base::steady_clock()));
        EXPECT_EQ(fs::file_size(dir / "ostrelle.log"), kMaxLogBytes);
    }
}

class RotatingWrite : public ::testing::Test {
protected:
    // A log whose live file already holds `size` bytes.
    std::unique_ptr<RotatingLogFile> open_with(std::uint64_t size) {
        write_file_of_size(dir / "ostrelle.log", size);
        auto log = open_log_file(dir.path(), files(), clock);
        EXPECT_TRUE(log);
        return log ? std::move(*log) : nullptr;
    }
    std::uint64_t size_of(const std::string& name) { return fs::file_size(dir / name); }

    ScratchDir dir;
    base::ManualClock clock;
};

TEST_F(RotatingWrite, RotatesBeforeALineThatWouldPassTheLimit) {
    auto log = open_with(kMaxLogBytes - 10);
    const std::string fits(10, 'a');
    ASSERT_TRUE(log->write(fits));  // exactly at the limit: no rotation
    EXPECT_EQ(size_of("ostrelle.log"), kMaxLogBytes);
    EXPECT_FALSE(fs::exists(dir / "ostrelle.log.1"));

    ASSERT_TRUE(log->write("b\n"));
    EXPECT_EQ(size_of("ostrelle.log.1"), kMaxLogBytes);
    EXPECT_EQ(read_file(dir / "ostrelle.log"), "b\n");
    EXPECT_EQ(log->current_size(), 2u);
}

TEST_F(RotatingWrite, OverlongLineGoesWholeIntoAnEmptyFile) {
    auto log = open_with(0);
    const std::string huge(static_cast<std::size_t>(kMaxLogBytes) + 100, 'h');
    const auto written = log->write(huge);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, huge.size());
    EXPECT_EQ(size_of("ostrelle.log"), huge.size());
    EXPECT_FALSE(fs::exists(dir / "ostrelle.log.1"));

    ASSERT_TRUE(log->write("after\n"));
    EXPECT_EQ(size_of("ostrelle.log.1"), huge.size());
    EXPECT_EQ(read_file(dir / "ostrelle.log"), "after\n");
}

// A rotation that fails while writing must not cost the lines: they go on into the live file, and
// the rotation is tried again once the retry interval has passed.
TEST_F(RotatingWrite, FailedRotationKeepsLinesAndIsRetried) {
    write_file(dir / "ostrelle.log.1", "old backup");
    auto log = open_with(kMaxLogBytes - 4);
    fs::create_directories(dir / "ostrelle.log.4" / "held");

    ASSERT_TRUE(log->write("first\n"));
    EXPECT_EQ(size_of("ostrelle.log"), kMaxLogBytes + 2);  // past the limit while the fault lasts
    ASSERT_TRUE(log->write("second\n"));
    clock.advance(kRotationRetryInterval - std::chrono::milliseconds(1));
    ASSERT_TRUE(log->write("third\n"));
    std::string live = read_file(dir / "ostrelle.log");
    EXPECT_EQ(live.substr(live.size() - 19), "first\nsecond\nthird\n");
    EXPECT_EQ(read_file(dir / "ostrelle.log.1"), "old backup");

    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(log->write("fourth\n"));  // retried, still failing: the line still arrives
    live = read_file(dir / "ostrelle.log");
    EXPECT_EQ(live.substr(live.size() - 7), "fourth\n");
    EXPECT_EQ(read_file(dir / "ostrelle.log.1"), "old backup");
    EXPECT_FALSE(fs::exists(dir / "ostrelle.log.rotating"));

    fs::remove_all(dir / "ostrelle.log.4");
    ASSERT_TRUE(log->write("fifth\n"));  // the fault is gone but the retry is not yet due
    clock.advance(kRotationRetryInterval);
    ASSERT_TRUE(log->write("sixth\n"));
    EXPECT_EQ(read_file(dir / "ostrelle.log"), "sixth\n");
    live = read_file(dir / "ostrelle.log.1");
    EXPECT_EQ(live.size(), kMaxLogBytes - 4 + 32);
    EXPECT_EQ(live.substr(live.size() - 32), "first\nsecond\nthird\nfourth\nfifth\n");
    EXPECT_EQ(read_file(dir / "ostrelle.log.2"), "old backup");

    // Back to normal: the next crossing rotates at once.
    ASSERT_TRUE(log->write(std::string(static_cast<std::size_t>(kMaxLogBytes), 'z')));
    EXPECT_EQ(read_file(dir / "ostrelle.log.3"), "old backup");
}

}  // namespace
}  // namespace ostrelle::logging
