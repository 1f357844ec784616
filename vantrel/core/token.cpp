/*
 * Reads one token at a time, so a caller walks through a line by passing each returned position
 * back in.
 */
#include "vantrel/core/token.h"

namespace ostrelle::vantrel {

namespace {

std::size_t skip_blanks(std::u16string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
    return at;
}

}  // namespace

std::optional<std::size_t> next_token(std::u16string_view text, std::size_t position, std::u16string* token) {
    std::size_t at = skip_blanks(text, position);
    if (at >= text.size()) return std::nullopt;
    std::size_t begin = at;
    std::size_t end = 0;
    std::size_t after = 0;
    // In `"a b" c` from 0, the token is `a b` and the result is 6, the position of c.
    if (text[at] == u'"') {
        begin = at + 1;
        const std::size_t close = text.find(u'"', begin);
        if (close == std::u16string_view::npos) return std::nullopt;
        end = close;
        after = close + 1;
    } else {
        // Only a space ends a bare token; a tab or a quote inside it is kept.
        const std::size_t space = text.find(u' ', begin);
        end = space == std::u16string_view::npos ? text.size() : space;
        after = end;
    }
    if (token != nullptr) *token = std::u16string(text.substr(begin, end - begin));
    return skip_blanks(text, after);
}

}  // namespace ostrelle::vantrel
