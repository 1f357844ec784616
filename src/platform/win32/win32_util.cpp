#include "platform/win32/win32_util.h"

#include "base/utf.h"
#include "platform/os.h"

namespace ostrelle::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");

std::wstring widen(std::string_view utf8) {
    const std::u16string units = base::utf8_to_utf16_lossy(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view utf16) {
    return base::utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

base::Error error(DWORD code) {
    return base::Error(os::error_text(code));
}

SystemError system_error(DWORD code) {
    return SystemError{code, os::error_message(code)};
}

}  // namespace ostrelle::platform::win32

namespace ostrelle::platform {

SystemError describe_system_error(std::uint32_t code) {
    return win32::system_error(code);
}

}  // namespace ostrelle::platform
