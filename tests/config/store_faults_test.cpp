// The store on the simulated files (Linux build only): injected faults and counted writes.
#include <gtest/gtest.h>

#include "config/app_config_toml.h"
#include "config/store.h"
#include "logging/log.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/win_errors.h"
#include "temp_dir.h"

namespace ostrelle::config {
namespace {

using platform::sim::SimFiles;
namespace errors = platform::sim::errors;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Each test starts with a valid settings file whose exact bytes are kept in saved_. The file is
// put there directly and not through files_, so replacements(path_) counts only what the store
// does.
class StoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppConfig config;
        // Values other than the defaults, so that a reset to defaults would show in the bytes.
        config.selected_device = DeviceSelection::specific("Mic");
        config.muted = true;
        saved_ = *write_app_config(config);
        write_bytes(path_, saved_);
    }

    // Arms `op` on this store's settings file (or `path`) only.
    void fail(platform::sim::FaultKey op, std::uint32_t code, std::size_t count = 0) { fail(op, path_, code, count); }
    // The fault is tied to one path, so a fault on the backup leaves the settings file usable and
    // the other way round. A count of 0 makes the operation fail until the faults are cleared; a
    // count of 1 fails the next call and then lets calls through again.
    void fail(platform::sim::FaultKey op, const std::filesystem::path& path, std::uint32_t code,
              std::size_t count = 0) {
        const auto key = op.on(path.string());
        if (count == 0) {
            files_.faults().fail_always(key, code);
        } else {
            files_.faults().fail_next(key, code, count);
        }
    }

    std::size_t temporary_files() const {
        std::size_t count = 0;
        // The extension is the part from the last dot, so a name such as config.toml.7-1.tmp is
        // counted and config.toml is not.
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            if (entry.path().extension() == ".tmp") ++count;
        }
        return count;
    }

    TempDir dir_;
    // Built from dir_, and store_ from files_, so the order of these members matters.
    std::filesystem::path path_ = dir_ / "config.toml";
    std::string saved_;
    platform::sim::SimFiles files_;
    ConfigStore store_{files_};
};

// A file whose attributes cannot be read is not absent: the user's settings must survive.
TEST_F(StoreFaultsTest, UnreadableAttributesFailTheLoadInsteadOfResetting) {
    fail(SimFiles::kMetadata, errors::kAccessDenied);
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "Failed to read config file");
    EXPECT_EQ(read_bytes(path_), saved_);
    EXPECT_EQ(files_.replacements(path_), 0u);
}

// Here the attributes can be read but the contents cannot. That must not be taken for a corrupt
// file, which would be backed up and replaced with defaults.
TEST_F(StoreFaultsTest, ReadFailureLeavesTheFileAlone) {
    fail(SimFiles::kRead, errors::kReadFault);
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "Failed to read config file");
    EXPECT_EQ(read_bytes(path_), saved_);
}

// Rewriting the old key codes is an extra step after a successful read. When it fails the caller
// still gets the decoded record, and only a warning tells of it.
TEST_F(StoreFaultsTest, FailedLegacyRewriteStillReturnsTheRecord) {
    write_bytes(path_, "muted = true\n[selected_device]\ntype = \"None\"\n[hotkey]\nvk_code = 120\n");
    // No count is given, so writes keep failing until clear_all() below.
    fail(SimFiles::kWrite, errors::kDiskFull);
    logging::LogCapture log;
    const auto config = store_.load(dir_.path());
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_TRUE(config->muted);
    ASSERT_TRUE(config->hotkey.binding.has_value());
    EXPECT_EQ(
        log.count(logging::Level::Warn, "ostrelle::config", "Failed to rewrite legacy hotkey key codes in config file"),
        1u);
    // The old name is still there, so the failed rewrite did not touch the file.
    EXPECT_NE(read_bytes(path_).find("vk_code"), std::string::npos);

    // Once the file can be written, the next load tidies it.
    files_.faults().clear_all();
    ASSERT_TRUE(store_.load(dir_.path()).has_value());
    EXPECT_EQ(read_bytes(path_).find("vk_code"), std::string::npos);
}

// Each fault strikes once the temporary file exists, so that its removal is what is checked.
TEST_F(StoreFaultsTest, FailedSaveKeepsThePreviousFileWhole) {
    AppConfig changed;
    changed.theme = ThemePreference::Dark;
    for (const auto op : {SimFiles::kWrite, SimFiles::kFlush, SimFiles::kReplace}) {
        SCOPED_TRACE(op);
        // One failure per round: it is used up by this save, so the next round meets only its own
        // fault and the save after the loop meets none.
        fail(op, errors::kWriteFault, 1);
        const auto saved = store_.save(changed, dir_.path());
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message(), "Failed to write config file");
        EXPECT_EQ(read_bytes(path_), saved_);
        EXPECT_EQ(temporary_files(), 0u);
        // A replacement that fails is not counted either, so 0 holds for the kReplace round too.
        EXPECT_EQ(files_.replacements(path_), 0u);
    }
    ASSERT_TRUE(store_.save(changed, dir_.path()).has_value());
    EXPECT_EQ(store_.load(dir_.path()).value(), changed);
}

// With no file present, load() writes the defaults itself. If that write fails the load fails as
// well, instead of handing out defaults that are not on disk.
TEST_F(StoreFaultsTest, FailedDefaultsWriteIsTheLoadsError) {
    std::filesystem::remove(path_);
    fail(SimFiles::kReplace, errors::kWriteProtect);
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "Failed to write config file");
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StoreFaultsTest, FailedBackupLeavesBothFilesUnchanged) {
    // This is valid TOML, but an integer where a boolean is expected, which makes the file corrupt
    // and calls for a backup.
    write_bytes(path_, "muted = 1\n");
    const auto backup = dir_ / "config.toml.bak";
    write_bytes(backup, "older backup");
    // Only the backup is made to fail. The settings file could still be written, so its unchanged
    // bytes show that the reset does not go ahead without a backup.
    fail(SimFiles::kWrite, backup, errors::kDiskFull);
    logging::LogCapture log;
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    const auto text = backup.u8string();
    EXPECT_EQ(config.error().message(), "Failed to back up corrupt config to " + std::string(text.begin(), text.end()));
    EXPECT_EQ(read_bytes(path_), "muted = 1\n");
    EXPECT_EQ(read_bytes(backup), "older backup");
    // The corrupt-file warning says that the file was backed up and reset, so it must not appear
    // when neither took place.
    EXPECT_TRUE(log.records().empty());
}

// The replacement count is followed through four files to show when a load writes: it goes to 1
// for the old keys, stays there on the next load, goes to 2 for the comment, and stays at 2 from
// then on.
TEST_F(StoreFaultsTest, LegacyKeyCodesAreRewrittenOnce) {
    write_bytes(
        path_,
        "muted = true\n[selected_device]\ntype = \"None\"\n[hotkey]\nvk_code = 120\nctrl = true\nshift = true\n");
    const auto config = store_.load(dir_.path());
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(config->hotkey.binding.has_value());
    // The old code 120 is turned into the key name F9.
    EXPECT_EQ(config->hotkey.binding->trigger, hotkey::HotkeyTrigger{hotkey::KeyboardTrigger{"F9"}});
    EXPECT_TRUE(config->hotkey.enabled);
    const auto rewritten = read_bytes(path_);
    // The file is exactly what the writer makes of the returned record, so file and caller agree.
    EXPECT_EQ(rewritten, *write_app_config(*config));
    EXPECT_EQ(rewritten.find("vk_code"), std::string::npos);
    EXPECT_NE(rewritten.find("[hotkey.binding.trigger]"), std::string::npos);
    EXPECT_EQ(files_.replacements(path_), 1u);

    // The rewritten file no longer holds the names: the next load writes nothing.
    ASSERT_EQ(store_.load(dir_.path()).value(), *config);
    EXPECT_EQ(files_.replacements(path_), 1u);

    // A comment counts too, and the rewrite drops it.
    write_bytes(path_, "# was vk_code = 65\nmuted = true\n[selected_device]\ntype = \"None\"\n");
    ASSERT_TRUE(store_.load(dir_.path()).has_value());
    EXPECT_EQ(files_.replacements(path_), 2u);
    const auto tidied = read_bytes(path_);
    EXPECT_EQ(tidied.find("vk_code"), std::string::npos);
    EXPECT_EQ(tidied.find('#'), std::string::npos);
    ASSERT_TRUE(store_.load(dir_.path()).has_value());
    EXPECT_EQ(files_.replacements(path_), 2u);

    // A file without the names is left as it is.
    const std::string hand_written = "muted = true   # mine\n[selected_device]\ntype = \"None\"\n";
    // The spacing and the comment would not survive a rewrite, so equal bytes prove that this load
    // only read.
    write_bytes(path_, hand_written);
    ASSERT_TRUE(store_.load(dir_.path()).has_value());
    EXPECT_EQ(read_bytes(path_), hand_written);
    EXPECT_EQ(files_.replacements(path_), 2u);
}

}  // namespace
}  // namespace ostrelle::config
