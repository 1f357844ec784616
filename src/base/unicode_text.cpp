/*
 * Trims white space and lower-cases text. trim_white_space and to_lower_full decode to UTF-32,
 * work on whole code points and encode again, so invalid bytes come back as U+FFFD even where
 * nothing else changes. to_lower_ascii works on the bytes directly.
 */
#include "base/unicode_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/utf.h"

namespace ostrelle::base {

namespace {

struct LowerPair {
    char32_t from;
    char32_t to;
};

// Has to be sorted by from, because lower_one finds its entry by binary search; a code point
// without an entry maps to itself.
constexpr LowerPair lowercase_table[] = {
#include "base/lowercase_table.inc"
};

char32_t lower_one(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    const auto it = std::lower_bound(std::begin(lowercase_table), std::end(lowercase_table), cp,
                                     [](const LowerPair& p, char32_t c) { return p.from < c; });
    return (it != std::end(lowercase_table) && it->from == cp) ? it->to : cp;
}

}  // namespace

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string trim_white_space(std::string_view text) {
    const std::u32string cps = base::utf8_to_utf32_lossy(text);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_white_space(cps[begin])) ++begin;
    while (end > begin && is_white_space(cps[end - 1])) --end;
    return base::utf32_to_utf8_lossy(std::u32string_view(cps).substr(begin, end - begin));
}

std::string to_lower_full(std::string_view text) {
    std::u32string out;
    for (char32_t cp : base::utf8_to_utf32_lossy(text)) {
        // This character becomes two code points, which a LowerPair cannot hold.
        if (cp == 0x130) {
            out += U'i';
            out += char32_t{0x307};
        } else {
            out += lower_one(cp);
        }
    }
    return base::utf32_to_utf8_lossy(out);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The bytes of multi-byte UTF-8 sequences are all outside this range, so they stay as they
        // are and the length does not change.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace ostrelle::base
