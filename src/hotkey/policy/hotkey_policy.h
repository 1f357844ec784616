// What a platform allows as a shortcut, and the check every new shortcut passes before it is used.
#pragma once

#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "hotkey/binding.h"
#include "hotkey/policy/hotkey_error.h"

namespace ostrelle::hotkey {

inline constexpr std::string_view kF12ReservedMessage = "F12 is reserved by Windows debuggers and cannot be used.";

struct ReservedKey {
    std::string_view code;
    std::string_view message;
};

struct HotkeyPolicy {
    std::span<const ReservedKey> reserved_keys;
    HotkeyBinding (*suggested_binding)();
    bool (*conflicts_with_other_apps)(const HotkeyBinding&);
    // The platform's mechanism swallows the bound input whatever the settings say.
    bool always_suppresses_input = false;
    bool mouse_triggers = true;
    bool meta_modifier = false;
};

// Ctrl+Shift+F9.
HotkeyBinding suggested_hotkey_binding();

// The policy of Windows: F12 reserved, mouse buttons allowed, no Windows-key modifier.
const HotkeyPolicy& windows_hotkey_policy();

// "F1" to "F24"; the number read as an unsigned 8-bit decimal ("F01" and "F+1" count).
bool is_function_key(std::string_view code);

// Success, or MouseUnsupported, ModifierUnsupported, Reserved, KeepsKeyFromApps or
// OtherAppsUseShortcut. Any thread.
tl::expected<void, HotkeyError> check_hotkey_policy(const HotkeyPolicy& policy, const HotkeyBinding& binding);

}  // namespace ostrelle::hotkey
