// UTF-8 and UTF-16 conversion, strict and lossy.
//
// Strict conversion refuses the first ill-formed sequence with an Error that names the fault and its
// offset (bytes for UTF-8, code units for UTF-16). Lossy conversion writes one U+FFFD for each maximal
// ill-formed subpart of UTF-8 and for each unpaired surrogate of UTF-16, the replacement practice the
// Unicode standard recommends and browsers follow, so the same bytes give the same text everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrelle::base {

Result<std::u16string> utf8_to_utf16(std::string_view utf8);
std::u16string utf8_to_utf16_lossy(std::string_view utf8);

Result<std::string> utf16_to_utf8(std::u16string_view utf16);
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// Succeeds when the bytes are well-formed UTF-8; the error is the one utf8_to_utf16 would give.
Status validate_utf8(std::string_view bytes);
// The bytes with every maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code points of UTF-8 text, one U+FFFD for each maximal ill-formed subpart as above; and back,
// writing U+FFFD for surrogates and values above U+10FFFF.
std::u32string utf8_to_utf32_lossy(std::string_view utf8);
std::string utf32_to_utf8_lossy(std::u32string_view utf32);

// A path as UTF-8 text for messages and stored values. Never fails: what the system's path holds
// that is not Unicode (an unpaired surrogate on Windows, stray bytes on Linux) becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace ostrelle::base
