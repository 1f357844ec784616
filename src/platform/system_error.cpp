/*
 * Renders a system error code and its optional text in two styles, decimal and HRESULT, both
 * falling back when the text is empty.
 */
#include "platform/system_error.h"

#include <fmt/format.h>

namespace ostrelle::platform {

std::string SystemError::text() const {
    if (message.empty()) return fmt::format("Unknown error (os error {})", code);
    return fmt::format("{} (os error {})", message, code);
}

std::uint32_t SystemError::hresult() const {
    // HRESULT_FROM_WIN32; codes that already are HRESULTs pass through.
    if (code == 0 || (code & 0x80000000u) != 0) return code;
    // Code 5 becomes 0x80070005; the mask keeps the low 16 bits so the facility bits stay intact.
    return (code & 0xFFFFu) | 0x80070000u;
}

std::string SystemError::hresult_text() const {
    if (message.empty()) return fmt::format("0x{:08X}", hresult());
    return fmt::format("{} (0x{:08X})", message, hresult());
}

}  // namespace ostrelle::platform
