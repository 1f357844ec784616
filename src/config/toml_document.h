// TOML text to Value, and the framing of reader errors with their place in the text.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "config/value.h"
#include "config/value_read.h"

namespace ostrelle::config {

// The document's top-level table, its keys at every level in source order. A leading byte-order
// mark is dropped. Text that is not TOML (duplicate keys and redefined tables included), or that
// the screen refuses (toml_screen.h), gives the message framed as frame_error() frames a refusal.
tl::expected<Value, std::string> parse_toml(std::string_view text);

// "TOML parse error at line L, column C", the offending line with a marker under the fault, then the
// message; the message alone when the position is unknown.
std::string frame_error(std::string_view text, const ReadError& error);

}  // namespace ostrelle::config
