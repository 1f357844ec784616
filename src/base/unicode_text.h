// The Unicode rules that path and policy comparisons need: White_Space trimming and full
// lower-case mapping. Texts are UTF-8; invalid sequences count as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace ostrelle::base {

bool is_white_space(char32_t cp);
// Removes White_Space characters at both ends.
std::string trim_white_space(std::string_view text);
// Full lower-case mapping (U+0130 becomes "i" with a combining dot above).
std::string to_lower_full(std::string_view text);
// Lower-cases A-Z only.
std::string to_lower_ascii(std::string_view text);

}  // namespace ostrelle::base
