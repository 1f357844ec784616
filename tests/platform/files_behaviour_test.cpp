// Behaviour of the files that both machines must share, on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "platform/native_platform.h"

namespace ostrelle::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty real directory of its own and removes it afterwards. The Files object
// is shared by the tests, so their isolation rests entirely on keeping every path below dir.
class FilesBehaviour : public ::testing::Test {
protected:
    FilesBehaviour() {
        std::random_device seed;
        // Two random draws go into the name, which makes a clash with another run in the same
        // temporary folder unlikely.
        dir = fs::temp_directory_path() / ("ostrelle-files-" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(dir);
    }
    ~FilesBehaviour() override {
        // The overload taking an error code keeps a failed clean-up from throwing out of the
        // destructor, which would end the whole test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static std::string on_disk(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened gives this marker, so tests can tell it from an empty file,
        // which gives an empty string.
        if (!in) return "<absent>";
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The stream is a temporary, so it is flushed and closed by the end of the statement and the
    // bytes are on disk before the next call. An existing file is overwritten.
    static void put(const fs::path& file, std::string_view bytes) { std::ofstream(file, std::ios::binary) << bytes; }

    Files& files = testing::native_platform().files;
    fs::path dir;
};

TEST_F(FilesBehaviour, RemoveAndMoveTellMissingFromOtherFailures) {
    const auto removed = files.remove_file(dir / "absent");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().not_found()) << removed.error().text();
    const auto moved = files.move_file(dir / "absent", dir / "other");
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().not_found()) << moved.error().text();

    // The folder exists and is not empty, so the refusal must carry an error other than "not
    // found", and the contents must survive.
    fs::create_directories(dir / "folder" / "inside");
    const auto folder = files.remove_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().not_found()) << folder.error().text();
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
}

TEST_F(FilesBehaviour, MoveReplacesAFileAtTheTarget) {
    put(dir / "a", "a");
    put(dir / "b", "b");
    ASSERT_TRUE(files.move_file(dir / "a", dir / "b"));
    EXPECT_EQ(on_disk(dir / "a"), "<absent>");
    EXPECT_EQ(on_disk(dir / "b"), "a");
}

TEST_F(FilesBehaviour, CreateDirectoriesMakesParentsAndAcceptsAnExistingFolder) {
    ASSERT_TRUE(files.create_directories(dir / "x" / "y" / "z"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
    EXPECT_TRUE(files.create_directories(dir / "x" / "y"));
    // A plain file with the wanted name is not an existing folder: it fails both as the last
    // component and as a parent.
    put(dir / "file", "f");
    EXPECT_FALSE(files.create_directories(dir / "file"));
    EXPECT_FALSE(files.create_directories(dir / "file" / "below"));
}

TEST_F(FilesBehaviour, AppendFileAddsAtTheEndAndKnowsItsSize) {
    put(dir / "log", "12345");
    auto opened = files.open_append(dir / "log");
    ASSERT_TRUE(opened) << opened.error().text();
    // The size starts from what the file already holds, 5 bytes, and grows with the write: 5 + 3 =
    // 8.
    EXPECT_EQ((*opened)->size(), 5u);
    const auto written = (*opened)->write("678");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ((*opened)->size(), 8u);
    // Read back while the append handle is still open, so the write must have reached the file
    // without waiting for a close.
    EXPECT_EQ(on_disk(dir / "log"), "12345678");

    // Others may move the file away while it is open (the rotation does, after closing it).
    ASSERT_TRUE(files.move_file(dir / "log", dir / "log.1"));
    // Closes the old file only after the move. The next open must then create a new, empty file
    // under the old name instead of following the renamed one.
    opened->reset();
    auto fresh = files.open_append(dir / "log");
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ((*fresh)->size(), 0u);
    EXPECT_FALSE(files.open_append(dir / "missing" / "log"));
}

TEST_F(FilesBehaviour, ReplaceWritesNewAndExistingFilesWithoutLeftovers) {
    ASSERT_TRUE(files.replace_file(dir / "config.toml", "first"));
    ASSERT_TRUE(files.replace_file(dir / "config.toml", "second"));
    EXPECT_EQ(on_disk(dir / "config.toml"), "second");
    std::size_t entries = 0;
    // A temporary left behind by either replacement would make this count 2 or more.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);

    const auto failed = files.replace_file(dir / "missing" / "config.toml", "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().not_found()) << failed.error().text();
}

TEST_F(FilesBehaviour, StaleTemporariesOfOneFileAreRemoved) {
    // The number 4000000000 is above 2147483647, so a name parser limited to signed 32-bit values
    // would miss the second file.
    const std::string stale[] = {replacement_temporary_name("config.toml", 17, 0),
                                 replacement_temporary_name("config.toml", 4000000000u, 12)};
    // Near misses that must stay: the file itself, a temporary without numbers, those of another
    // file and of a longer name with the same beginning, and one with nothing after its dash.
    const std::string kept[] = {"config.toml", "config.toml.tmp", replacement_temporary_name("other.toml", 17, 0),
                                replacement_temporary_name("config.toml.bak", 17, 0), "config.toml.1-.tmp"};
    for (const auto& name : stale) put(dir / name, "cut");
    for (const auto& name : kept) put(dir / name, "mine");
    EXPECT_EQ(files.remove_stale_temporaries(dir / "config.toml"), 2u);
    for (const auto& name : stale) EXPECT_EQ(on_disk(dir / name), "<absent>") << name;
    for (const auto& name : kept) EXPECT_EQ(on_disk(dir / name), "mine") << name;
    // A missing folder counts as nothing to remove, not as an error.
    EXPECT_EQ(files.remove_stale_temporaries(dir / "nowhere" / "config.toml"), 0u);
}

}  // namespace
}  // namespace ostrelle::platform
