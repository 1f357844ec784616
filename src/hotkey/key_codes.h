// Key names (KeyboardEvent `code` values) and the numeric codes that Windows and older settings files
// use for them. Pure table lookups: no lock, no I/O, no allocation but the returned name, so they
// may run inside a low-level keyboard hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::hotkey {

// Scan code set 1 make code in the low byte; bit 8 (0x100) for keys reported with the extended flag.
using ScanCode = std::uint16_t;
inline constexpr ScanCode kExtendedScanCode = 0x100;

// The scan code of a known key name (exact, case-sensitive), or none.
std::optional<ScanCode> code_to_scan_code(std::string_view code);

// The key name of a scan code's low byte and extended flag, or none. The exact inverse of
// code_to_scan_code over the known names.
std::optional<std::string> scan_code_to_code(std::uint8_t low_byte, bool extended);

// The key name of an older settings file's numeric key code: the macOS code when it has a name,
// else the Windows virtual-key code when it has one, else none.
std::optional<std::string> legacy_key_code_to_code(std::optional<std::uint32_t> vk_code,
                                                   std::optional<std::uint16_t> mac_key_code);

}  // namespace ostrelle::hotkey
