/*
 * Turns a request target into a lookup key for the page set: the path is cut and decoded first,
 * only then split at slashes, and the key is tried under several names in turn.
 */
#include "platform/shell/server/page_path.h"

#include <algorithm>
#include <optional>

namespace ostrelle::platform::shell::server {

namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

}  // namespace

std::string decode_request_path(std::string_view target) {
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The bound asks for two characters after the "%", so a cut-off "%4" at the end is copied
        // as it stands. "%41" gives 4 * 16 + 1 = 65, the letter A.
        if (path[i] == '%' && i + 2 < path.size()) {
            const auto hi = hex_value(path[i + 1]);
            const auto lo = hex_value(path[i + 2]);
            if (hi && lo) {
                decoded.push_back(static_cast<char>(*hi * 16 + *lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(path[i]);
    }
    return decoded;
}

const app::pages::PageFile* resolve_page_path(const app::pages::PageSet& set, std::string_view target) {
    const std::string path = decode_request_path(target);
    // The key is the path's components behind one "/": empty components (doubled or leading
    // slashes) do not count.
    std::string key;
    std::size_t start = 0;
    // Decoding came first, so an encoded slash separates components too: "/a%2F/b/" is "/a//b" by
    // now and yields the key "/a/b". The last round sets start past the size, which ends the loop.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            key += '/';
            key.append(path, start, end - start);
        }
        start = end + 1;
    }
    if (key.empty()) key = "/index.html";

    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (const auto* file = app::pages::find(set, candidate)) return file;
    }
    return nullptr;
}

}  // namespace ostrelle::platform::shell::server
