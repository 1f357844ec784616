#include "platform/win32/win32_environment.h"

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

std::optional<std::string> Win32Environment::get(std::string_view name) const {
    const std::wstring wide_name = widen(name);
    std::wstring value(64, L'\0');
    // The variable may grow between the calls; retry with the size the system asks for.
    for (int attempt = 0; attempt < 8; ++attempt) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // Zero is both "unset" and "set to the empty text"; only the last error tells them apart.
            if (GetLastError() == ERROR_SUCCESS) return std::string();
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.assign(length, L'\0');
    }
    return std::nullopt;
}

}  // namespace ostrelle::platform::win32
