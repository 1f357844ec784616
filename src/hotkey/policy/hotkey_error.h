// The failures of the hotkey subsystem, each with the text the pages show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelle::hotkey {

struct HotkeyError {
    enum class Kind : std::uint8_t {
        EmptyBinding,
        ReleaseDelayOutOfRange,
        KeepsKeyFromApps,
        OtherAppsUseShortcut,
        MouseUnsupported,
        ModifierUnsupported,
        Reserved,         // carries the reserved key's message
        KeyUnsupported,
        AlreadyUsed,
        Registration,     // carries the system's detail
    };

    Kind kind = Kind::EmptyBinding;
    std::string_view reserved_message;  // Reserved: a constant text of the policy
    std::string detail;                 // Registration

    static HotkeyError of(Kind kind) { return HotkeyError{kind, {}, {}}; }
    static HotkeyError reserved(std::string_view message) { return HotkeyError{Kind::Reserved, message, {}}; }
    static HotkeyError registration(std::string detail) {
        return HotkeyError{Kind::Registration, {}, std::move(detail)};
    }

    // The display text.
    std::string text() const;

    friend bool operator==(const HotkeyError&, const HotkeyError&) = default;
};

}  // namespace ostrelle::hotkey
