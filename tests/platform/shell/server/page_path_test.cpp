/*
 * Checks how a request target becomes a page file: decode_request_path cuts the query and undoes
 * escapes, and resolve_page_path looks for the resulting path in a page set, with the main
 * document as the last resort.
 */
#include "platform/shell/server/page_path.h"

#include <array>

#include <gtest/gtest.h>

namespace ostrelle::platform::shell::server {
namespace {

using app::pages::FileKind;
using app::pages::PageFile;

// Resolution looks keys up only; the streams are never read here.
const std::array kPageFiles{
    PageFile{"/assets/main-1a2b.js", FileKind::Script, 0, {}},
    PageFile{"/docs/index.html", FileKind::Html, 0, {}},
    PageFile{"/guide.html", FileKind::Html, 0, {}},
    PageFile{"/index.html", FileKind::Html, 0, {}},
};
const app::pages::PageSet kSet{kPageFiles};

TEST(PagePath, ResolvesRequestPathsToFiles) {
    struct Case {
        const char* target;
        const char* key;
    };
    // "/guide" finds a file by adding ".html", "/docs" by adding "/index.html". Doubled and
    // trailing slashes do not count, and what matches no key, such as "/../index.html" or the
    // broken escape "/%zz", gives the main document.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/guide", "/guide.html"},
        {"/guide/", "/guide.html"},
        {"/guide.html?x=1", "/guide.html"},
        {"/guide%2Ehtml", "/guide.html"},
        {"/guide%2ehtml", "/guide.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/main-1a2b.js", "/assets/main-1a2b.js"},
        {"//assets//main-1a2b.js", "/assets/main-1a2b.js"},
        {"/assets/missing.js", "/index.html"},
        {"/assets/main-1a2b.js/", "/assets/main-1a2b.js"},
        {"/../index.html", "/index.html"},
        {"/%zz", "/index.html"},
    };
    for (const auto& c : cases) {
        const auto* file = resolve_page_path(kSet, c.target);
        ASSERT_NE(file, nullptr) << c.target;
        EXPECT_EQ(file->key, c.key) << c.target;
    }
}

TEST(PagePath, DecodesEscapesButKeepsBrokenOnes) {
    // The trailing slash is dropped as well as the escape undone.
    EXPECT_EQ(decode_request_path("/a%20b/"), "/a b");
    EXPECT_EQ(decode_request_path("/a%2"), "/a%2");
    EXPECT_EQ(decode_request_path("/a%g0"), "/a%g0");
    // The query is cut off whole, so its escape never shows.
    EXPECT_EQ(decode_request_path("/a?b=%41"), "/a");
}

TEST(PagePath, NoMainDocumentMeansNothingFound) {
    const std::array files{PageFile{"/guide.html", FileKind::Html, 0, {}}};
    // Null is the answer only because this set has no "/index.html" to fall back to.
    EXPECT_EQ(resolve_page_path(app::pages::PageSet{files}, "/missing"), nullptr);
}

}  // namespace
}  // namespace ostrelle::platform::shell::server
