// The page-set decoder on arbitrary streams: it never crashes, and what it returns has exactly the
// size the table states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/pages/page_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes are the size the table would state.
    const std::size_t stated = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    const ostrelle::app::pages::PageFile file{"/assets/fuzz-0.js", ostrelle::app::pages::FileKind::Script, stated,
                                              {data + 2, size - 2}};
    auto bytes = ostrelle::app::pages::decompress(file);
    if (bytes && bytes->size() != stated) std::abort();
    return 0;
}
