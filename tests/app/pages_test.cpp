// The page set: every embedded file decodes to the file the build produced, look-ups are exact,
// and a damaged stream is an error naming the path, never partial bytes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pages/page_set.h"

namespace pages = ostrelle::app::pages;

namespace {

// Binary mode keeps line endings as they are on disk, so the comparison is byte for byte. A file
// that cannot be opened reads as empty.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Throws on an absent key, which ends the test with the key in the message instead of a null
// dereference.
const pages::PageFile& file(std::string_view key) {
    const pages::PageFile* f = pages::find(pages::embedded_pages(), key);
    if (!f) throw std::runtime_error("no " + std::string(key));
    return *f;
}

}  // namespace

// Compares in both directions: the loop checks the bytes of each embedded file, and the final set
// comparison finds a built file that was not embedded, or the reverse.
TEST(PageSet, EveryFileDecodesToTheBuiltFile) {
    const std::filesystem::path dist = OSTRELLE_PAGES_DIST;
    std::set<std::string> built;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        // Appended rather than "/" + ...: GCC 12 at -O3 takes the concatenation for an overflow.
        std::string key = "/";
        // Generic form uses forward slashes on every platform, as the keys do: assets/a.js under
        // the build folder becomes "/assets/a.js".
        key += entry.path().lexically_relative(dist).generic_string();
        built.insert(std::move(key));
    }
    std::set<std::string> embedded;
    for (const pages::PageFile& f : pages::embedded_pages().files) {
        embedded.insert(std::string(f.key));
        auto bytes = pages::decompress(f);
        ASSERT_TRUE(bytes) << bytes.error().message();
        // The leading slash is dropped because joining a path with an absolute one discards the
        // left side: dist / "/index.html" would be "/index.html", outside the build folder.
        EXPECT_EQ(*bytes, read_file(dist / std::string(f.key.substr(1)))) << f.key;
    }
    EXPECT_EQ(embedded, built);
}

TEST(PageSet, LookUpIsExact) {
    const pages::PageSet& set = pages::embedded_pages();
    EXPECT_TRUE(std::is_sorted(set.files.begin(), set.files.end(),
                               [](const pages::PageFile& a, const pages::PageFile& b) { return a.key < b.key; }));
    for (std::string_view doc : {"/index.html", "/guide.html", "/driver.html", "/widget.html"}) {
        const pages::PageFile* f = pages::find(set, doc);
        ASSERT_NE(f, nullptr) << doc;
        EXPECT_EQ(f->kind, pages::FileKind::Html);
    }
    // Near misses of real keys: no leading slash, other case, no extension, a trailing slash. None
    // may be normalized into a match, and "/" does not stand for the index page.
    for (std::string_view absent : {"", "/", "index.html", "/INDEX.HTML", "/guide", "/assets/missing.js", "/index.html/"}) {
        EXPECT_EQ(pages::find(set, absent), nullptr) << absent;
    }
}

TEST(PageSet, DamagedStreamsAreErrorsNamingThePath) {
    const pages::PageFile& good = file("/index.html");
    const std::vector<std::uint8_t> stream(good.compressed.begin(), good.compressed.end());
    // Shows that the intact stream decodes, so the failures below come from the damage alone.
    ASSERT_TRUE(pages::decompress(good));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t size;
    };
    // A complete, valid stream with one byte after it: producing the right number of bytes is not
    // enough, the input has to be used up as well.
    std::vector<std::uint8_t> trailing = stream;
    trailing.push_back(0x00);
    // The two size cases keep the stream whole and move the stated size by one each way, so too
    // much and too little output are both errors. The last case has no input at all, which is an
    // error even before any size is compared.
    const std::vector<Case> cases = {
        {"cut short", {stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)}, good.size},
        {"cut by one byte", {stream.begin(), stream.end() - 1}, good.size},
        {"bytes after the end", trailing, good.size},
        {"one byte longer than the table says", stream, good.size - 1},
        {"one byte shorter than the table says", stream, good.size + 1},
        {"not a stream at all", std::vector<std::uint8_t>(64, 0xff), 64},
        {"empty", {}, 10},
    };
    for (const Case& c : cases) {
        const pages::PageFile damaged{"/index.html", pages::FileKind::Html, c.size, c.bytes};
        auto result = pages::decompress(damaged);
        ASSERT_FALSE(result) << c.what;
        // The path in the message tells which of the many files is damaged.
        EXPECT_NE(result.error().message().find("/index.html"), std::string::npos) << c.what << ": " << result.error().message();
    }
}

TEST(PageSet, EmptyFileDecodes) {
    // A Brotli stream of nothing (one byte: the last, empty meta-block).
    const std::uint8_t nothing[] = {0x06};
    // A page of zero bytes still has a one-byte stream, which sets it apart from the "empty" case
    // above, where the stream itself is missing.
    const pages::PageFile empty{"/assets/empty-0.js", pages::FileKind::Script, 0, nothing};
    auto bytes = pages::decompress(empty);
    // Success is checked before the length, because an empty result is a valid page here and not a
    // sign of failure.
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_TRUE(bytes->empty());
}
