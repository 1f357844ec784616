// Shows the page set built into the program: `list` prints one line per file (key, kind, size,
// compressed size); `cat KEY` writes that file, decompressed, to standard output.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/pages/page_set.h"

namespace pages = ostrelle::app::pages;

namespace {

int usage() {
    std::fputs("usage: ostrelle-page-set list\n       ostrelle-page-set cat KEY\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view verb = argv[1];
    const pages::PageSet& set = pages::embedded_pages();
    if (verb == "list" && argc == 2) {
        for (const pages::PageFile& f : set.files) {
            fmt::print("{} {} {} {}\n", f.key, pages::kind_name(f.kind), f.size, f.compressed.size());
        }
        return 0;
    }
    if (verb == "cat" && argc == 3) {
        const pages::PageFile* file = pages::find(set, argv[2]);
        if (!file) {
            fmt::print(stderr, "ostrelle-page-set: no file {}\n", argv[2]);
            return 1;
        }
        auto bytes = pages::decompress(*file);
        if (!bytes) {
            fmt::print(stderr, "ostrelle-page-set: {}\n", bytes.error().message());
            return 1;
        }
        return std::fwrite(bytes->data(), 1, bytes->size(), stdout) == bytes->size() ? 0 : 1;
    }
    return usage();
}
