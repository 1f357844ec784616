// Windows error codes the simulated machine reports, and their texts in the form the Windows
// build gives them ("<system text> (os error N)"), so that messages read alike on both machines.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrelle::platform::sim::errors {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kOutOfMemory = 14;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kModNotFound = 126;
inline constexpr std::uint32_t kProcNotFound = 127;
inline constexpr std::uint32_t kEnvvarNotFound = 203;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kNoSystemResources = 1450;
inline constexpr std::uint32_t kInvalidTaskName = 1550;
inline constexpr std::uint32_t kInvalidTaskIndex = 1551;

// "<text> (os error N)"; codes without a known text read "Unknown error (os error N)".
std::string error_text(std::uint32_t code);
inline base::Error error(std::uint32_t code) {
    return base::Error(error_text(code));
}

}  // namespace ostrelle::platform::sim::errors
