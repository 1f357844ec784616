// The store on the machine's files: first run, usable, corrupt, unreadable and legacy files, saves
// and the onboarding record.
#include "config/store.h"

#include <gtest/gtest.h>

#include "config/app_config_toml.h"
#include "logging/log.h"
#include "platform/native_platform.h"
#include "temp_dir.h"

namespace ostrelle::config {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Taken from the writer, so the expected text follows the current defaults and format.
std::string default_file() {
    return *write_app_config(AppConfig{});
}

// u8string() gives char8_t characters, which std::string does not accept, so they are copied one
// by one. The result is UTF-8 on each platform, as the messages expect.
std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The folder starts without a settings file; a test that needs one writes it before calling the
// store.
class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path config_path() const { return dir_ / "config.toml"; }
    std::filesystem::path backup_path() const { return dir_ / "config.toml.bak"; }

    TempDir dir_;
    ConfigStore store_{ostrelle::testing::native_platform().files};
};

// The second load reads what the first one wrote, so the default file must itself be a usable one.
TEST_F(StoreTest, FirstLoadWritesTheDefaultFile) {
    const auto first = store_.load(dir_.path());
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(*first, AppConfig{});
    EXPECT_EQ(read_bytes(config_path()), default_file());
    const auto second = store_.load(dir_.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, AppConfig{});
}

TEST_F(StoreTest, UsableFileIsReadAndLeftAsItIs) {
    // Many keys are left out here and the file is still usable: only the absence of
    // selected_device or muted is treated as corrupt in the cases below.
    const std::string text =
        "# mine\nmuted = true\ntheme = \"dark\"\n[selected_device]\ntype = \"Specific\"\nvalue = \"Mic\"\n";
    write_bytes(config_path(), text);
    const auto config = store_.load(dir_.path());
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->muted);
    EXPECT_EQ(config->theme, ThemePreference::Dark);
    EXPECT_EQ(config->selected_device, DeviceSelection::specific("Mic"));
    // The comment is still there, so loading a usable file does not write it back in the writer's
    // own form.
    EXPECT_EQ(read_bytes(config_path()), text);
}

struct CorruptCase {
    const char* name;
    std::string text;
    const char* reason;  // in the warning
};

// A corrupt file does not fail the load. The caller gets the defaults, the old text goes to the
// backup, and a single warning names the cause.
TEST_F(StoreTest, CorruptFileIsBackedUpAndReset) {
    // An empty file counts as corrupt, not as a first run. The two release values lie just outside
    // an unsigned 32-bit range, whose ends are 0 and 4294967295. Variant names are case-sensitive:
    // "dark" is read, "Dark" is refused.
    const CorruptCase cases[] = {
        {"empty", "", "missing field `selected_device`"},
        {"no muted", "[selected_device]\ntype = \"Specific\"\nvalue = \"Mic\"\n", "missing field `muted`"},
        {"release -1", "muted = false\nvad_gate_release_ms = -1\n[selected_device]\ntype = \"Default\"\n",
         "invalid value: integer `-1`, expected u32"},
        {"release 2^32", "muted = false\nvad_gate_release_ms = 4294967296\n[selected_device]\ntype = \"Default\"\n",
         "invalid value: integer `4294967296`, expected u32"},
        {"theme Dark", "muted = false\ntheme = \"Dark\"\n[selected_device]\ntype = \"Default\"\n",
         "unknown variant `Dark`"},
        {"duplicate key", "muted = false\nmuted = true\n[selected_device]\ntype = \"Default\"\n", "TOML parse error"},
        {"redefined table", "muted = false\n[selected_device]\ntype = \"Default\"\n[selected_device]\n",
         "TOML parse error"},
        {"cut short", "muted = false\nnc_enabled = tr", "TOML parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the count below covers this load alone.
        logging::LogCapture log;
        write_bytes(config_path(), c.text);
        const auto config = store_.load(dir_.path());
        ASSERT_TRUE(config.has_value()) << config.error().chain();
        EXPECT_EQ(*config, AppConfig{});
        // The cases share one folder, so from the second case on this also shows that an earlier
        // backup is overwritten.
        EXPECT_EQ(read_bytes(backup_path()), c.text);
        EXPECT_EQ(read_bytes(config_path()), default_file());

        const std::string prefix =
            "Config file corrupt, backed up to " + utf8(backup_path()) + ", and reset to defaults: ";
        int warnings = 0;
        for (const auto& record : log.records()) {
            if (record.level != logging::Level::Warn || record.target != "ostrelle::config") continue;
            ++warnings;
            // rfind with position 0 can match only at the start, so 0 means that the message
            // begins with the prefix.
            EXPECT_EQ(record.message.rfind(prefix, 0), 0u) << record.message;
            EXPECT_NE(record.message.find(c.reason), std::string::npos) << record.message;
        }
        EXPECT_EQ(warnings, 1);
    }
}

TEST_F(StoreTest, FileThatIsNotUtf8FailsWithoutReset) {
    // A lone E9 byte announces a longer UTF-8 sequence, but a newline follows, so the text is
    // invalid even though the byte sits in a comment. The load stops with a read error, with no
    // backup and no reset.
    const std::string text = "muted = false\n# caf\xE9\n[selected_device]\ntype = \"Default\"\n";
    write_bytes(config_path(), text);
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "Failed to read config file");
    EXPECT_EQ(read_bytes(config_path()), text);
    EXPECT_FALSE(std::filesystem::exists(backup_path()));
}

// Something exists at the path but cannot be read as a file. It must not pass for a first run, and
// the error keeps the underlying cause.
TEST_F(StoreTest, FolderInPlaceOfTheFileFailsTheLoad) {
    std::filesystem::create_directory(config_path());
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "Failed to read config file");
    EXPECT_NE(config.error().cause(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(config_path()));
    EXPECT_FALSE(std::filesystem::exists(backup_path()));
}

TEST_F(StoreTest, UnwritableBackupLeavesTheCorruptFileInPlace) {
    // A folder under the backup's name keeps the backup from being written. The corrupt text is
    // then the only copy, so it has to stay.
    std::filesystem::create_directory(backup_path());
    write_bytes(config_path(), "not toml at all [");
    const auto config = store_.load(dir_.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "Failed to back up corrupt config to " + utf8(backup_path()));
    EXPECT_EQ(read_bytes(config_path()), "not toml at all [");
}

// Saves cut short by the end of the process leave their temporary files beside the settings and
// the backup; the next load removes them and nothing else.
TEST_F(StoreTest, LoadRemovesTemporariesOfCutShortSaves) {
    // A temporary name is the settings or backup name, then two numbers joined by a hyphen, then
    // .tmp at the very end.
    const char* stale[] = {"config.toml.4242-0.tmp", "config.toml.7-123.tmp", "config.toml.bak.99-1.tmp"};
    // Each name misses that form in one way: no numbers, a letter in place of a number, text after
    // .tmp, another file's name, and a missing first number.
    const char* kept[] = {"config.toml.tmp", "config.toml.12-x.tmp", "config.toml.1-2.tmp.old", "other.toml.1-2.tmp",
                          "config.toml.-1.tmp"};
    for (const char* name : stale) write_bytes(dir_ / name, "cut");
    for (const char* name : kept) write_bytes(dir_ / name, "mine");
    ASSERT_TRUE(store_.load(dir_.path()).has_value());
    for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
    for (const char* name : kept) EXPECT_EQ(read_bytes(dir_ / name), "mine") << name;
    // The folder had no settings file, so the same load also wrote the defaults.
    EXPECT_EQ(read_bytes(config_path()), default_file());
}

TEST_F(StoreTest, SaveWritesTheWholeRecordAndDropsUnknownKeys) {
    // An unknown key is ignored by the load. It has no place in the record, so the next save loses
    // it.
    write_bytes(config_path(), "muted = false\nfuture_key = 3\n[selected_device]\ntype = \"Default\"\n");
    auto config = store_.load(dir_.path());
    ASSERT_TRUE(config.has_value());
    config->vad_gate_threshold = 0.35f;
    ASSERT_TRUE(store_.save(*config, dir_.path()).has_value());
    const auto text = read_bytes(config_path());
    EXPECT_EQ(text.find("future_key"), std::string::npos);
    // 0.35 has no exact float. The nearest one is written with the digits it has as a double, and
    // reading them gives the same float back, so the comparison below can be exact.
    EXPECT_NE(text.find("vad_gate_threshold = 0.3499999940395355\n"), std::string::npos);
    EXPECT_EQ(store_.load(dir_.path()).value().vad_gate_threshold, 0.35f);
}

// The change is applied to the record read from disk, so the device and the position saved earlier
// come through. The returned record is the one that was stored.
TEST_F(StoreTest, UpdateChangesOnlyWhatItIsAsked) {
    AppConfig original;
    original.selected_device = DeviceSelection::specific("Mic");
    original.widget.position = WidgetPosition{5, 6};
    ASSERT_TRUE(store_.save(original, dir_.path()).has_value());
    const auto updated = store_.update(dir_.path(), [](AppConfig& c) { c.theme = ThemePreference::Light; });
    ASSERT_TRUE(updated.has_value());
    AppConfig expected = original;
    expected.theme = ThemePreference::Light;
    EXPECT_EQ(*updated, expected);
    EXPECT_EQ(store_.load(dir_.path()).value(), expected);
}

// The fraction comes in groups of three digits: none, 3, 6 or 9, whichever is the shortest that
// loses nothing. So 120 ms gives .120 and not .12, and 100 ns needs all nine digits.
TEST(Rfc3339, FractionHasTheFewestExactDigits) {
    using namespace std::chrono;
    const UtcTime base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9};
    const std::pair<UtcTime, const char*> cases[] = {
        {base, "2024-02-29T23:05:09+00:00"},
        {base + milliseconds{120}, "2024-02-29T23:05:09.120+00:00"},
        {base + microseconds{1}, "2024-02-29T23:05:09.000001+00:00"},
        {base + nanoseconds{999999999}, "2024-02-29T23:05:09.999999999+00:00"},
        {sys_days{year{1970} / 1 / 1} + nanoseconds{100}, "1970-01-01T00:00:00.000000100+00:00"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(rfc3339_utc(time), text);
}

TEST(OnboardingExit, RecordsOncePerResult) {
    using namespace std::chrono;
    TempDir dir;
    UtcTime now = sys_days{year{2025} / 3 / 1} + hours{8};
    // The clock given to the store reads the local variable by reference, so changing it moves the
    // store's time.
    const ConfigStore store(ostrelle::testing::native_platform().files, [&now] { return now; });

    // There is no settings file yet; recording an exit works on an empty folder too.
    const auto first = store.record_onboarding_exit(dir.path(), OnboardingResult::Completed);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (OnboardingConfig{1, OnboardingResult::Completed, "2025-03-01T08:00:00+00:00"}));
    EXPECT_TRUE(first->finished());
    const auto written = read_bytes(dir / "config.toml");

    // Time moves on by 30 seconds, so a second recording of the same result would show as
    // 08:00:30. The record and the file's bytes must keep the first time.
    now += seconds{30};
    const auto again = store.record_onboarding_exit(dir.path(), OnboardingResult::Completed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(read_bytes(dir / "config.toml"), written);

    // Another result is a new event: it replaces the earlier one and takes the current time, even
    // after a completed run.
    const auto dismissed = store.record_onboarding_exit(dir.path(), OnboardingResult::Dismissed);
    ASSERT_TRUE(dismissed.has_value());
    EXPECT_EQ(*dismissed, (OnboardingConfig{1, OnboardingResult::Dismissed, "2025-03-01T08:00:30+00:00"}));
    EXPECT_EQ(store.load(dir.path()).value().onboarding, *dismissed);
}

// The stored result is already the one being recorded, so only the version differs. That alone is
// enough for a rewrite, here from 2 down to 1.
TEST(OnboardingExit, OtherVersionIsRewrittenToTheCurrentOne) {
    TempDir dir;
    write_bytes(dir / "config.toml",
                "muted = false\n[selected_device]\ntype = \"Default\"\n[onboarding]\nversion_seen = 2\nresult = "
                "\"completed\"\n");
    const ConfigStore store(ostrelle::testing::native_platform().files);
    const auto result = store.record_onboarding_exit(dir.path(), OnboardingResult::Completed);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->version_seen, 1u);
    // The file had no exit time, so this one comes from the rewrite. The store uses its default
    // clock here, so only its presence can be checked.
    EXPECT_TRUE(result->exited_at.has_value());
    EXPECT_EQ(store.load(dir.path()).value().onboarding, *result);
}

}  // namespace
}  // namespace ostrelle::config
