// vantrel's token reader: blanks between tokens, a token in double quotes or up to the next space,
// no escapes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::vantrel {

// From `position` in `text`: the position after the token and the blanks that follow it, or
// nothing at the end of the text or for an opening quote without a closing one. The token's
// characters go to `token` when it is given.
std::optional<std::size_t> next_token(std::u16string_view text, std::size_t position, std::u16string* token = nullptr);

}  // namespace ostrelle::vantrel
