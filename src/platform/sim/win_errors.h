// Windows error codes the simulated machine reports, and their texts as the Windows build gives
// them, so that messages read alike on both machines: describe_system_error(code) on the sim takes
// its message from this table.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system_error.h"

namespace ostrelle::platform::sim::errors {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = win_error::file_not_found;
inline constexpr std::uint32_t kPathNotFound = win_error::path_not_found;
inline constexpr std::uint32_t kAccessDenied = win_error::access_denied;
inline constexpr std::uint32_t kInvalidHandle = win_error::invalid_handle;
inline constexpr std::uint32_t kTooManyOpenFiles = 4;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kOutOfMemory = 14;
inline constexpr std::uint32_t kNotSameDevice = 17;
inline constexpr std::uint32_t kWriteProtect = 19;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kWriteFault = 29;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNoMoreFiles = win_error::no_more_files;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInvalidParameter = win_error::invalid_parameter;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kModNotFound = 126;
inline constexpr std::uint32_t kProcNotFound = 127;
inline constexpr std::uint32_t kEnvvarNotFound = 203;
inline constexpr std::uint32_t kFilenameTooLong = 206;
inline constexpr std::uint32_t kBadFileType = win_error::bad_file_type;
inline constexpr std::uint32_t kMoreData = win_error::more_data;
inline constexpr std::uint32_t kNoMoreItems = win_error::no_more_items;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kKeyDeleted = 1018;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kAlreadyRegistered = 1242;
inline constexpr std::uint32_t kHotkeyAlreadyRegistered = win_error::hotkey_already_registered;
inline constexpr std::uint32_t kHotkeyNotRegistered = 1419;
inline constexpr std::uint32_t kNoSystemResources = 1450;
inline constexpr std::uint32_t kInvalidTaskName = 1550;
inline constexpr std::uint32_t kInvalidTaskIndex = 1551;
inline constexpr std::uint32_t kUnsupportedType = win_error::unsupported_type;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kDeviceRemoved = 1617;

// The system's text for `code`; empty for a code without a known text.
std::string message(std::uint32_t code);
// The failure of a call with the machine's text for `code`.
inline tl::unexpected<SystemError> failure(std::uint32_t code) {
    return tl::unexpected<SystemError>(describe_system_error(code));
}

// A real failure of the Linux host under a simulated call (the files are real): the Windows code
// the machine reports for `errno_code`, so that callers tell failures apart as on Windows, with the
// host's own text, which says what really went wrong.
std::uint32_t code_of_errno(int errno_code);
SystemError host_error(int errno_code);

}  // namespace ostrelle::platform::sim::errors
