/*
 * Holds the Windows shortcut rules as data and applies a given policy to a binding. The check runs
 * from the trigger type through modifiers and reserved keys to the broader rules, and the first
 * rule broken supplies the error.
 */
#include "hotkey/policy/hotkey_policy.h"

#include <array>
#include <optional>

namespace ostrelle::hotkey {

namespace {

constexpr std::array<ReservedKey, 1> kWindowsReservedKeys = {
    ReservedKey{"F12", kF12ReservedMessage},
};

bool never_conflicts(const HotkeyBinding&) {
    return false;
}

// An unsigned 8-bit decimal reading: an optional plus sign, then one or more digits, at most 255.
std::optional<unsigned> read_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so "256" fails when 25 * 10 + 6 exceeds 255, and a long run of
        // digits stops before the value can overflow.
        if (value > 255) return std::nullopt;
    }
    return value;
}

}  // namespace

HotkeyBinding suggested_hotkey_binding() {
    return HotkeyBinding{KeyboardTrigger{"F9"}, HotkeyModifiers{true, true, false, false}};
}

const HotkeyPolicy& windows_hotkey_policy() {
    // The three flags are, in order: input is not always suppressed, mouse triggers are allowed,
    // the meta modifier is not.
    static const HotkeyPolicy policy{kWindowsReservedKeys, suggested_hotkey_binding, never_conflicts, false, true,
                                     false};
    return policy;
}

bool is_function_key(std::string_view code) {
    if (code.empty() || code.front() != 'F') return false;
    // "F" alone leaves no digits and "F1x" has a stray character, so neither yields a number;
    // "F25" parses but fails the range test.
    const auto number = read_u8(code.substr(1));
    return number && *number >= 1 && *number <= 24;
}

tl::expected<void, HotkeyError> check_hotkey_policy(const HotkeyPolicy& policy, const HotkeyBinding& binding) {
    using Kind = HotkeyError::Kind;
    const auto* key = std::get_if<KeyboardTrigger>(&binding.trigger);
    if (key == nullptr) {
        if (policy.mouse_triggers) return {};
        return tl::unexpected(HotkeyError::of(Kind::MouseUnsupported));
    }
    const HotkeyModifiers& m = binding.modifiers;
    if (m.meta && !policy.meta_modifier) return tl::unexpected(HotkeyError::of(Kind::ModifierUnsupported));
    for (const ReservedKey& reserved : policy.reserved_keys) {
        if (reserved.code == key->code) return tl::unexpected(HotkeyError::reserved(reserved.message));
    }
    const int others = int{m.shift} + int{m.alt} + int{m.meta};
    // Applies to policies that always swallow input, so not to the Windows one. Under such a
    // policy Shift+KeyA has others = 1 and is refused, while Shift+Alt+KeyA has 2 and passes, as
    // do F9 alone and Ctrl+KeyA.
    if (policy.always_suppresses_input && !m.ctrl && !is_function_key(key->code) && others <= 1) {
        return tl::unexpected(HotkeyError::of(Kind::KeepsKeyFromApps));
    }
    // A null function pointer means the policy has no such rule.
    if (policy.conflicts_with_other_apps != nullptr && policy.conflicts_with_other_apps(binding)) {
        return tl::unexpected(HotkeyError::of(Kind::OtherAppsUseShortcut));
    }
    return {};
}

}  // namespace ostrelle::hotkey
