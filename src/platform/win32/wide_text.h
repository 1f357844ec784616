// Windows wide strings are UTF-16: the kit's converters (base/utf.h), typed for the system's
// wchar_t calls. Lossy both ways, so that invalid input becomes U+FFFD rather than failing a call.
#pragma once

#include <string>
#include <string_view>

#include "base/utf.h"

namespace ostrelle::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");

inline std::wstring widen(std::string_view utf8) {
    const std::u16string units = base::utf8_to_utf16_lossy(utf8);
    return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view utf16) {
    return base::utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

}  // namespace ostrelle::platform::win32
