// The log's rotation and reopening under failures injected by the simulated files (Linux build).
#include <gtest/gtest.h>

#include "logging/rotating_file.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/win_errors.h"
#include "support.h"

namespace ostrelle::logging {
namespace {

using platform::describe_system_error;
using platform::sim::SimFiles;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using testing::write_file_of_size;
namespace errors = platform::sim::errors;
namespace fs = std::filesystem;

class RotationFaults : public ::testing::Test {
protected:
    // A log whose live file already holds `size` bytes, with the four backups in place.
    std::unique_ptr<RotatingLogFile> open_with(std::uint64_t size) {
        for (int n = 1; n <= 4; ++n) write_file(backup(n), "backup " + std::to_string(n));
        write_file_of_size(live(), size);
        auto log = open_log_file(dir.path(), files, clock);
        EXPECT_TRUE(log);
        return log ? std::move(*log) : nullptr;
    }
    fs::path live() const { return dir / "ostrelle.log"; }
    fs::path backup(int n) const { return dir / ("ostrelle.log." + std::to_string(n)); }
    void expect_backups_untouched() {
        for (int n = 1; n <= 4; ++n) EXPECT_EQ(read_file(backup(n)), "backup " + std::to_string(n)) << n;
        EXPECT_FALSE(fs::exists(dir / "ostrelle.log.rotating"));
    }

    ScratchDir dir;
    SimFiles files;
    base::ManualClock clock;
};

// Another program holds the live file open without delete sharing: every retry must leave all
// four backups as they were, and the lines go on into the live file.
TEST_F(RotationFaults, HeldLiveFileLeavesEveryBackupIntact) {
    auto log = open_with(kMaxLogBytes - 4);
    files.faults().fail_always(SimFiles::kMove.on(live().string()), errors::kSharingViolation);

    std::string expected_tail;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string line = "line " + std::to_string(attempt) + "\n";
        ASSERT_TRUE(log->write(line));
        expected_tail += line;
        expect_backups_untouched();
        clock.advance(kRotationRetryInterval);
    }
    const std::string text = read_file(live());
    EXPECT_EQ(text.size(), kMaxLogBytes - 4 + expected_tail.size());
    EXPECT_TRUE(text.ends_with(expected_tail));

    // Released: the next line rotates as usual, dropping only the oldest backup.
    files.faults().clear_all();
    ASSERT_TRUE(log->write("after\n"));
    EXPECT_EQ(read_file(live()), "after\n");
    EXPECT_EQ(read_file(backup(1)), text);
    EXPECT_EQ(read_file(backup(2)), "backup 1");
    EXPECT_EQ(read_file(backup(3)), "backup 2");
    EXPECT_EQ(read_file(backup(4)), "backup 3");
}

// A backup that cannot be removed stops the rotation before anything moved; the live file goes on.
TEST_F(RotationFaults, RefusedBackupKeepsLinesAndIsRetriedAfterTheInterval) {
    auto log = open_with(kMaxLogBytes - 4);
    files.faults().fail_next(SimFiles::kRemove.on(backup(4).string()), errors::kAccessDenied, 2);

    ASSERT_TRUE(log->write("first\n"));
    ASSERT_TRUE(log->write("second\n"));  // not retried yet: the second refusal stays armed
    expect_backups_untouched();
    clock.advance(kRotationRetryInterval);
    ASSERT_TRUE(log->write("third\n"));  // retried and refused again
    expect_backups_untouched();
    EXPECT_TRUE(read_file(live()).ends_with("first\nsecond\nthird\n"));

    clock.advance(kRotationRetryInterval);
    ASSERT_TRUE(log->write("fourth\n"));
    EXPECT_EQ(read_file(live()), "fourth\n");
    EXPECT_TRUE(read_file(backup(1)).ends_with("first\nsecond\nthird\n"));
    EXPECT_EQ(read_file(backup(4)), "backup 3");
}

// A live file that cannot be reopened after a rotation is opened again no sooner than the retry
// interval, and never by another rotation that would push the backups out.
TEST_F(RotationFaults, FailedReopenIsRetriedAfterTheIntervalWithoutRotatingAgain) {
    auto log = open_with(kMaxLogBytes - 4);
    files.faults().fail_next(SimFiles::kOpenAppend.on(live().string()), errors::kAccessDenied, 2);

    EXPECT_FALSE(log->write("lost\n"));
    EXPECT_FALSE(log->is_open());
    EXPECT_EQ(fs::file_size(backup(1)), kMaxLogBytes - 4);
    for (int i = 0; i < 3; ++i) {
        const auto again = log->write("also lost\n");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "log file is not open");
    }
    EXPECT_FALSE(fs::exists(live()));  // the second armed failure was not used up by those lines

    clock.advance(kRotationRetryInterval);
    EXPECT_FALSE(log->write("lost at the retry\n"));
    EXPECT_FALSE(log->write("lost before the next\n"));
    clock.advance(kRotationRetryInterval);
    ASSERT_TRUE(log->write("back\n"));
    EXPECT_TRUE(log->is_open());
    EXPECT_EQ(read_file(live()), "back\n");
    EXPECT_EQ(fs::file_size(backup(1)), kMaxLogBytes - 4);
    EXPECT_EQ(read_file(backup(2)), "backup 1");
    EXPECT_EQ(read_file(backup(4)), "backup 3");
}

// An append file whose writes follow a script: each entry is taken by one write call.
class ScriptedFile final : public platform::AppendFile {
public:
    struct Step {
        std::uint32_t error = 0;  // returned when set
        std::size_t accept = 0;
    };
    ScriptedFile(std::vector<Step>& script, std::string& written) : script_(script), written_(written) {}

    platform::SystemResult<std::size_t> write(std::string_view bytes) override {
        if (script_.empty()) return errors::failure(errors::kWriteFault);
        const Step step = script_.front();
        script_.erase(script_.begin());
        if (step.error != 0) return errors::failure(step.error);
        const std::size_t n = std::min(step.accept, bytes.size());
        written_.append(bytes.substr(0, n));
        return n;
    }
    std::optional<std::uint64_t> size() const override { return std::nullopt; }

private:
    std::vector<Step>& script_;
    std::string& written_;
};

TEST(RotatingWriteLoop, RetriesPartialWritesAndStopsOnZero) {
    std::vector<ScriptedFile::Step> script;
    std::string written;
    SimFiles files;
    base::ManualClock clock;
    RotatingLogFile log(std::make_unique<ScriptedFile>(script, written), "logs", 0, files, clock);

    script = {{0, 3}, {0, 100}};
    const auto whole = log.write("abcdefg\n");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, 8u);
    EXPECT_EQ(written, "abcdefg\n");

    script = {{0, 2}, {0, 0}};
    const auto stalled = log.write("xyz\n");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message(), "write zero");
    EXPECT_EQ(log.current_size(), 10u);  // the two bytes that did go out count

    script = {{errors::kDiskFull, 0}};
    const auto full = log.write("full\n");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), describe_system_error(errors::kDiskFull).text());
    EXPECT_EQ(log.current_size(), 10u);
}

}  // namespace
}  // namespace ostrelle::logging
