// Text shown in double quotes with backslash escapes, as log fields and error messages show
// strings: quote, backslash, \n, \r, \t and \0 escaped; other control characters (C0, DEL, and C1 in
// UTF-8) as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace ostrelle::base {

std::string quote_text(std::string_view text);

}  // namespace ostrelle::base
