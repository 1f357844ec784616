/*
 * Writes text in double quotes, choosing an escape character by character, and supplies the short
 * escapes that quote_text shares with the JSON writer.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace ostrelle::base {

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // C1 controls (U+0080..U+009F in UTF-8), NEL among them, end a line for some readers.
        if (static_cast<unsigned char>(c) == 0xc2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
            ++i;
            continue;
        }
        if (const auto escape = backslash_escape(c); !escape.empty()) {
            out += escape;
        } else if (c == '\0') {
            out += "\\0";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string_view backslash_escape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            // Callers test for this empty view and then choose their own form for the character.
            return {};
    }
}

}  // namespace ostrelle::base
