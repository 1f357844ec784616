// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding, no line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrelle::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Accepts only the canonical encoding: a length that is a multiple of four, alphabet characters,
// at most two "=" and only at the end, and zero bits after the last encoded byte. Anything else,
// white space included, is an error.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ostrelle::base
