// The simulated machine's files: real files on disk, failures armed through the machine's faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/os.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {
namespace {

class SimFilesTest : public ::testing::Test {
protected:
    // Declared before the machine because the machine is created with it. Members are destroyed in
    // reverse order, so the clock outlives the machine.
    base::ManualClock clock;
    std::unique_ptr<SimMachine> machine = std::move(SimMachine::create(clock).value());
    // A reference into the machine's platform, so it is valid only as long as the machine is.
    Files& files = machine->platform().files;
    std::filesystem::path path = machine->root() / "settings.toml";
    std::filesystem::path other = machine->root() / "other.toml";

    void SetUp() override {
        ASSERT_TRUE(files.replace_file(path, "old"));
        ASSERT_TRUE(files.replace_file(other, "other"));
    }

    // Reads through a plain stream instead of Files, so an armed fault cannot disturb the check. A
    // file that cannot be opened gives an empty string, the same as an empty file.
    std::string on_disk(const std::filesystem::path& file) const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Looks only at direct entries of the root, which is where both test files live. A replacement
    // that fails must not leave its temporary file beside the target.
    std::size_t temporary_files() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(machine->root())) {
            if (entry.path().extension() == ".tmp") ++count;
        }
        return count;
    }
};

TEST_F(SimFilesTest, ArmedFailuresReadAsOnWindowsAndOnlyHitTheirPath) {
    struct Case {
        FaultKey op;
        std::uint32_t code;
    };
    const Case cases[] = {
        {SimFiles::kMetadata, errors::kAccessDenied},    {SimFiles::kRead, errors::kSharingViolation},
        {SimFiles::kWrite, errors::kDiskFull},           {SimFiles::kFlush, errors::kWriteFault},
        {SimFiles::kReplace, errors::kSharingViolation},
    };
    // Turns a fault key into the call that reaches it. Metadata and read have their own calls;
    // write, flush and replace are all steps of replace_file, so those three keys share the last
    // line.
    const auto attempt = [&](FaultKey op, const std::filesystem::path& file) -> SystemStatus {
        if (op == SimFiles::kMetadata) {
            auto result = files.metadata(file);
            return result ? SystemStatus{} : system_failure(result.error());
        }
        if (op == SimFiles::kRead) {
            auto result = files.read_file(file);
            return result ? SystemStatus{} : system_failure(result.error());
        }
        return files.replace_file(file, "new");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op.operation());
        machine->faults().fail_next(c.op.on(path.string()), c.code);
        // The other path goes first, while the fault for this path is already armed. It must
        // succeed and must not use the fault up, or the next attempt would not fail.
        ASSERT_TRUE(attempt(c.op, other));
        const auto failed = attempt(c.op, path);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), describe_system_error(c.code));
        // Whichever step of the replacement failed, the old content is still whole and no
        // temporary file remains.
        EXPECT_EQ(on_disk(path), "old");
        EXPECT_EQ(temporary_files(), 0u);
        // Used up: the next call succeeds.
        EXPECT_TRUE(attempt(c.op, path));
        // For the write, flush and replace cases the retry above left "new" on disk. Putting "old"
        // back gives the next case the content it checks for.
        ASSERT_TRUE(files.replace_file(path, "old"));
    }
}

TEST_F(SimFilesTest, BareKeyFailsEveryPathUntilCleared) {
    // A key without a path matches both files, and fail_always keeps failing until the key is
    // cleared.
    machine->faults().fail_always(SimFiles::kWrite, errors::kDiskFull);
    EXPECT_FALSE(files.replace_file(path, "new"));
    EXPECT_FALSE(files.replace_file(other, "new"));
    machine->faults().clear(SimFiles::kWrite);
    EXPECT_TRUE(files.replace_file(path, "new"));
    EXPECT_EQ(on_disk(path), "new");
    // SetUp's replacement is the first and the one after the clear is the second; the failed
    // attempt is not counted.
    EXPECT_EQ(machine->files().replacements(path), 2u);
}

TEST_F(SimFilesTest, NotFoundCodesMakeThePathAbsent) {
    for (const auto code : {errors::kFileNotFound, errors::kPathNotFound}) {
        SCOPED_TRACE(code);
        machine->faults().fail_next(SimFiles::kMetadata.on(path.string()), code);
        // Metadata and read have separate keys, so both faults can be armed at once and each waits
        // for its own call.
        machine->faults().fail_next(SimFiles::kRead.on(path.string()), code);
        const auto metadata = files.metadata(path);
        // Absence is not an error here: the outer result succeeds and the optional inside it is
        // empty.
        ASSERT_TRUE(metadata) << metadata.error().text();
        EXPECT_FALSE(metadata->has_value());
        const auto bytes = files.read_file(path);
        ASSERT_TRUE(bytes) << bytes.error().text();
        EXPECT_FALSE(bytes->has_value());
    }
}

// Callers tell failures apart by the Windows code; the host's text says what really went wrong.
TEST_F(SimFilesTest, RealFailuresCarryTheWindowsCodeAndTheHostsText) {
    const auto folder = machine->root() / "folder";
    std::filesystem::create_directory(folder);
    // Reading a folder fails on the host with EISDIR. The code becomes access denied, while the
    // text stays the host's own.
    const auto read = files.read_file(folder);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (SystemError{errors::kAccessDenied, os::error_message(EISDIR)}));

    // The parent folder was never created, so the replacement fails with ENOENT instead of
    // creating the folder.
    const auto written = files.replace_file(machine->root() / "missing" / "settings.toml", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (SystemError{errors::kFileNotFound, os::error_message(ENOENT)}));
    EXPECT_TRUE(written.error().not_found());

    // Removing an absent file is a failure that not_found() recognises, whereas reading one
    // succeeds with an empty optional.
    const auto removed = files.remove_file(machine->root() / "absent");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().not_found());
}

TEST(SimFilesOutsideAMachine, OwnFaultsAreTheirOwn) {
    // Built without a machine, each SimFiles holds its own faults, so arming one must not affect
    // the other.
    SimFiles armed;
    SimFiles untouched;
    const auto path = std::filesystem::temp_directory_path() / "ostrelle-sim-files-absent.toml";
    armed.faults().fail_always(SimFiles::kRead.on(path.string()), errors::kAccessDenied);
    const auto failed = armed.read_file(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), describe_system_error(errors::kAccessDenied));
    // The same path on the other instance goes to the real disk. The test creates no such file, so
    // the read succeeds with no content.
    const auto absent = untouched.read_file(path);
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace ostrelle::platform::sim
