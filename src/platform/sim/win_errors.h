// Windows error codes the simulated machine reports, and their texts as the Windows build gives
// them ("<system text> (os error N)"), so that messages read alike on both machines. The one table
// of texts for the sim: both base::Error texts and SystemError messages come from it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/system_error.h"

namespace ostrelle::platform::sim::errors {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = win_error::file_not_found;
inline constexpr std::uint32_t kPathNotFound = win_error::path_not_found;
inline constexpr std::uint32_t kAccessDenied = win_error::access_denied;
inline constexpr std::uint32_t kInvalidHandle = win_error::invalid_handle;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kOutOfMemory = 14;
inline constexpr std::uint32_t kWriteProtect = 19;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kWriteFault = 29;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNoMoreFiles = win_error::no_more_files;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInvalidParameter = win_error::invalid_parameter;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kModNotFound = 126;
inline constexpr std::uint32_t kProcNotFound = 127;
inline constexpr std::uint32_t kEnvvarNotFound = 203;
inline constexpr std::uint32_t kBadFileType = win_error::bad_file_type;
inline constexpr std::uint32_t kMoreData = win_error::more_data;
inline constexpr std::uint32_t kNoMoreItems = win_error::no_more_items;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kKeyDeleted = 1018;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kAlreadyRegistered = 1242;
inline constexpr std::uint32_t kNoSystemResources = 1450;
inline constexpr std::uint32_t kInvalidTaskName = 1550;
inline constexpr std::uint32_t kInvalidTaskIndex = 1551;
inline constexpr std::uint32_t kUnsupportedType = win_error::unsupported_type;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kDeviceRemoved = 1617;

// The system's text for `code`; empty for a code without a known text.
std::string message(std::uint32_t code);
// "<text> (os error N)"; codes without a known text read "Unknown error (os error N)".
std::string error_text(std::uint32_t code);
inline base::Error error(std::uint32_t code) {
    return base::Error(error_text(code));
}
// The failure of a call that reports its code (registry, process table, device I/O).
inline tl::unexpected<SystemError> failure(std::uint32_t code) {
    return tl::unexpected<SystemError>(describe_system_error(code));
}

}  // namespace ostrelle::platform::sim::errors
