// Small value types shared by the setup tools' seams: Win32 error codes as results, HRESULT
// failures with the system's text, and GUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace ostrelle::setup {

// A Win32 error code as GetLastError gives it.
using WinError = std::uint32_t;
template <class T>
using WinResult = tl::expected<T, WinError>;
using WinStatus = tl::expected<void, WinError>;
inline tl::unexpected<WinError> win_failure(WinError code) {
    return tl::unexpected<WinError>(code);
}

namespace win {
inline constexpr WinError kSuccess = 0;
inline constexpr WinError kFileNotFound = 2;
inline constexpr WinError kPathNotFound = 3;
inline constexpr WinError kAccessDenied = 5;
inline constexpr WinError kInvalidHandle = 6;
inline constexpr WinError kNotEnoughMemory = 8;
inline constexpr WinError kInvalidData = 13;
inline constexpr WinError kOutOfMemory = 14;
inline constexpr WinError kSharingViolation = 32;
inline constexpr WinError kFileExists = 80;
inline constexpr WinError kInvalidParameter = 87;
inline constexpr WinError kInsufficientBuffer = 122;
inline constexpr WinError kInvalidName = 123;
inline constexpr WinError kAlreadyExists = 183;
inline constexpr WinError kBadExeFormat = 193;
inline constexpr WinError kFilenameTooLong = 206;
inline constexpr WinError kMoreData = 234;
inline constexpr WinError kNoMoreItems = 259;
inline constexpr WinError kServiceDoesNotExist = 1060;
inline constexpr WinError kServiceMarkedForDelete = 1072;
inline constexpr WinError kNotFound = 1168;
inline constexpr WinError kCancelled = 1223;
// SetupAPI's own codes (the top three bits set).
inline constexpr WinError kNoSuchDevinst = 0xE000020B;
inline constexpr WinError kDevinstAlreadyExists = 0xE0000207;
inline constexpr WinError kNoDriverSelected = 0xE0000203;
inline constexpr WinError kNoDeviceSelected = 0xE0000211;
inline constexpr WinError kInfInUseByDevices = 0xE000023D;
inline constexpr WinError kNoCatalogForOemInf = 0xE000022F;
inline constexpr WinError kNoSuchInterfaceClass = 0xE0000216;
}  // namespace win

// A failed Windows or COM call as corvane reports it: the HRESULT and the message Windows gave for
// it at the time of the failure (the COM error information's description, else the system's
// message for the code), possibly with trailing blanks and line breaks.
struct HrError {
    std::uint32_t code = 0;
    std::string message;
    friend bool operator==(const HrError&, const HrError&) = default;
};
template <class T>
using HrResult = tl::expected<T, HrError>;
using HrStatus = tl::expected<void, HrError>;
inline tl::unexpected<HrError> hr_failure(HrError error) {
    return tl::unexpected<HrError>(std::move(error));
}

namespace hr {
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kFalse = 1;
inline constexpr std::uint32_t kPointer = 0x80004003;     // E_POINTER
inline constexpr std::uint32_t kNoInterface = 0x80004002; // E_NOINTERFACE
inline constexpr std::uint32_t kFail = 0x80004005;        // E_FAIL
inline constexpr std::uint32_t kOutOfMemory = 0x8007000E; // E_OUTOFMEMORY
inline constexpr std::uint32_t kInvalidArg = 0x80070057;  // E_INVALIDARG
inline constexpr std::uint32_t kNotFound = 0x80070490;    // E_NOTFOUND
inline constexpr std::uint32_t kChangedMode = 0x80010106; // RPC_E_CHANGED_MODE
inline constexpr std::uint32_t kClassNotRegistered = 0x80040154;
inline constexpr bool failed(std::uint32_t code) { return (code & 0x80000000u) != 0; }
}  // namespace hr

// A Win32 error code as an HRESULT: 0 stays 0; n > 0 becomes 0x80070000 with n's low 16 bits.
constexpr std::uint32_t hresult_from_win32(WinError code) {
    return code == 0 ? 0 : (0x80070000u | (code & 0xFFFFu));
}

// A failed file, path or process operation: "<message> (os error <code>)", or the message alone
// for a failure the system gave no code for ("failed to write whole buffer").
struct OsError {
    std::optional<std::uint32_t> code;
    std::string message;
    std::string text() const;
    friend bool operator==(const OsError&, const OsError&) = default;
};
template <class T>
using OsResult = tl::expected<T, OsError>;
using OsStatus = tl::expected<void, OsError>;
inline tl::unexpected<OsError> os_failure(OsError error) {
    return tl::unexpected<OsError>(std::move(error));
}

// A GUID in its Windows memory layout.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// "{4D36E96C-E325-11CE-BFC1-08002BE10318}"; `upper` chooses the letter case.
std::string guid_text(const Guid& guid, bool braces = true, bool upper = true);
// Reads "{...}" or the bare form, either case; nothing for anything else.
std::optional<Guid> parse_guid(std::string_view text);

}  // namespace ostrelle::setup
