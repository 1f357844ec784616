/*
 * Converts between UTF-8 and UTF-16 through the base conversions: widen and narrow take the
 * replacing versions, while the surrogate test runs the strict one and looks for its failure. The
 * case-blind comparison builds on narrow.
 */
#include "setup_common/text16.h"

#include "base/unicode_text.h"
#include "base/utf.h"

namespace ostrelle::setup {

std::u16string widen(std::string_view utf8) {
    return base::utf8_to_utf16_lossy(utf8);
}

std::string narrow(std::u16string_view utf16) {
    return base::utf16_to_utf8_lossy(utf16);
}

bool has_unpaired_surrogate(std::u16string_view utf16) {
    return !base::utf16_to_utf8(utf16).has_value();
}

bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() == b.size()) {
        bool ascii_equal = true;
        for (std::size_t i = 0; i < a.size() && ascii_equal; ++i) {
            char16_t x = a[i];
            char16_t y = b[i];
            if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
            if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
            if (x != y) ascii_equal = false;
        }
        // Only a match settles it here. Texts that differ beyond ASCII case, or in length, go on
        // to the full lower-casing.
        if (ascii_equal) return true;
    }
    return base::to_lower_full(narrow(a)) == base::to_lower_full(narrow(b));
}

std::u16string_view up_to_nul(std::u16string_view text) {
    const auto nul = text.find(u'\0');
    return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

}  // namespace ostrelle::setup
