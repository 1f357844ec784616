// Text shown in double quotes with backslash escapes, as log fields and error messages show
// strings: quote, backslash, \n, \r, \t and \0 escaped; other control bytes as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace ostrelle::base {

std::string quote_text(std::string_view text);

}  // namespace ostrelle::base
