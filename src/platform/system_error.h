// The one error type of the platform layer: a failed call as the system reports it, with the error
// code (what callers tell apart: "not found", "busy") and the system's text for it. Every platform
// interface returns SystemResult / SystemStatus; callers that only show the failure turn it into a
// base::Error with error() or context().
//
// Part of ostrelle_os, so that the OS services under the runtime kit report failures alike.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrelle::platform {

// Windows error codes that the program's own logic tells apart.
namespace win_error {
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t path_not_found = 3;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t no_more_files = 18;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t bad_file_type = 222;
inline constexpr std::uint32_t more_data = 234;
inline constexpr std::uint32_t no_more_items = 259;
inline constexpr std::uint32_t hotkey_already_registered = 1409;
inline constexpr std::uint32_t unsupported_type = 1630;
}  // namespace win_error

struct SystemError {
    std::uint32_t code = 0;
    std::string message;  // the system's text for the code, without trailing line breaks; may be empty

    bool not_found() const { return code == win_error::file_not_found || code == win_error::path_not_found; }

    // "Access is denied. (os error 5)"; "Unknown error (os error 5)" when the system has no text.
    // The one place that writes a system error as text.
    std::string text() const;
    // The code as an HRESULT (HRESULT_FROM_WIN32), e.g. 0x80070005.
    std::uint32_t hresult() const;
    // "Access is denied. (0x80070005)", or "0x80070005" when the system has no text.
    std::string hresult_text() const;

    // As a base::Error whose message is text().
    base::Error error() const { return base::Error(text()); }
    // A base::Error saying what the caller was doing, with this failure as its cause.
    base::Error context(std::string what) const { return base::Error(std::move(what), error()); }

    friend bool operator==(const SystemError&, const SystemError&) = default;
};

template <class T>
using SystemResult = tl::expected<T, SystemError>;
using SystemStatus = tl::expected<void, SystemError>;

// The error with the system's own message for `code` (FormatMessageW on Windows; on the simulated
// machine the texts of sim/win_errors.h).
SystemError describe_system_error(std::uint32_t code);

inline tl::unexpected<SystemError> system_failure(SystemError error) {
    return tl::unexpected<SystemError>(std::move(error));
}
inline tl::unexpected<SystemError> system_failure(std::uint32_t code, std::string message = {}) {
    return system_failure(SystemError{code, std::move(message)});
}

}  // namespace ostrelle::platform
