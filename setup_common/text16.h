// UTF-16 text helpers for the setup tools, which hand every string to the wide Windows calls.
#pragma once

#include <string>
#include <string_view>

namespace ostrelle::setup {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD (the tools' own texts are always well formed).
std::u16string widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::u16string_view utf16);
// Whether the text holds an unpaired surrogate.
bool has_unpaired_surrogate(std::u16string_view utf16);
// Equal without regard to letter case, as lstrcmpiW compares ids.
bool equal_ignoring_case(std::u16string_view a, std::u16string_view b);
// The text up to its first NUL.
std::u16string_view up_to_nul(std::u16string_view text);

}  // namespace ostrelle::setup
