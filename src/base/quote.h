// Text shown in double quotes with backslash escapes, as log fields and error messages show
// strings: quote, backslash, \n, \r, \t and \0 escaped; other control characters (C0, DEL, and C1 in
// UTF-8) as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace ostrelle::base {

std::string quote_text(std::string_view text);

// The backslash escape that JSON, TOML and quote_text all write for `c` (quote, backslash, line
// feed, carriage return, tab); empty for any other character.
std::string_view backslash_escape(char c);

// Appends `text` in double quotes with JSON's escapes: quote, backslash, \b \f \n \r \t, and
// other C0 controls as \u00xx; with `escape_delete`, DEL as well (TOML's basic strings need it).
// Other bytes are copied as they are: the caller hands UTF-8. The JSON writer's strings, TOML's
// basic strings and the setup tools' reports.
void append_quoted_string(std::string& out, std::string_view text, bool escape_delete = false);

}  // namespace ostrelle::base
