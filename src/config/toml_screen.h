// The look at a TOML text before the parser sees it. The parser (toml++ 3.3) has undefined
// behaviour on some valid and invalid texts, and nothing stops it or our conversions from
// recursing as deep as a text nests; the screen refuses what the parser must not meet and rewrites
// the few valid forms it would mishandle, without changing the document's meaning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "config/value.h"
#include "config/value_read.h"

namespace ostrelle::config {

// A UTF-8 byte-order mark at the very start, as several Windows editors write it, is dropped.
std::string_view without_byte_order_mark(std::string_view text);

// The text to hand to the parser, or the refusal with its place. The caller drops the byte-order
// mark first, once: a second one is text like any other. Refused:
//  - control characters other than tab and line breaks;
//  - non-ASCII characters outside strings and comments;
//  - quotes and brackets inside a bare value (where the parser would read on past them);
//  - a backslash before a non-ASCII character, or before blanks that do not end the line;
//  - tables and arrays nested deeper than kMaxValueDepth, counting header components, dotted keys,
//    arrays and inline tables.
// Rewritten: the first character after a line-ending backslash in a multi-line string, when it is
// not ASCII, becomes its \u or \U escape, which stands for the same text.
tl::expected<std::string, ReadError> screen_toml(std::string_view text);

}  // namespace ostrelle::config
