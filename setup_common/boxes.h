// USER32 message boxes, the system's message table, the version query and the command line: what
// the driver manager shows and reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelle::setup {

inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;

struct OsVersion {
    std::uint32_t platform_id = 2;  // VER_PLATFORM_WIN32_NT
    std::uint32_t major = 10;
    std::uint32_t minor = 0;
};

class Boxes {
public:
    virtual ~Boxes() = default;
    // MessageBoxW(no owner, text, title, style); returns when the box is closed.
    virtual void message_box(std::u16string_view text, std::u16string_view title, std::uint32_t style) = 0;
    // FormatMessageW(FROM_SYSTEM | IGNORE_INSERTS | 0xFF, code, language 0x0400) into `room`
    // characters with the NUL: at most room - 1 characters, line breaks turned to blanks; empty when
    // the system has no text.
    virtual std::u16string system_message(std::uint32_t code, std::size_t room) = 0;
    // GetVersionExW.
    virtual OsVersion os_version() = 0;
    // GetCommandLineW.
    virtual std::u16string command_line() = 0;
};

}  // namespace ostrelle::setup
