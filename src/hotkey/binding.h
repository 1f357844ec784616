// The shortcut records every part of the hotkeys shares, the names they are written with, and their
// JSON form (command replies and the "hotkey-captured" event).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrelle::hotkey {

enum class MouseButton : std::uint8_t { Middle = 0, X1 = 1, X2 = 2 };
enum class HotkeyMode : std::uint8_t { ToggleMute = 0, PushToTalk = 1, PushToMute = 2 };

// The kinds of finding of the conflict check, as the pages receive them.
enum class HotkeyConflictKind : std::uint8_t { None = 0, Invalid, Registered, Potential, Reserved, Unavailable };

inline constexpr std::string_view kMouseButtonNames[] = {"middle", "x1", "x2"};
inline constexpr std::string_view kHotkeyModeNames[] = {"toggle_mute", "push_to_talk", "push_to_mute"};
inline constexpr std::string_view kConflictKindNames[] = {"none",      "invalid",  "registered",
                                                          "potential", "reserved", "unavailable"};

inline std::string_view name(MouseButton button) {
    return kMouseButtonNames[static_cast<std::size_t>(button)];
}
inline std::string_view name(HotkeyMode mode) {
    return kHotkeyModeNames[static_cast<std::size_t>(mode)];
}
inline std::string_view name(HotkeyConflictKind kind) {
    return kConflictKindNames[static_cast<std::size_t>(kind)];
}

struct HotkeyModifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    friend bool operator==(const HotkeyModifiers&, const HotkeyModifiers&) = default;
};

// A physical key by its KeyboardEvent `code` name ("KeyA", "F9"); any text is held as given.
struct KeyboardTrigger {
    std::string code;
    friend bool operator==(const KeyboardTrigger&, const KeyboardTrigger&) = default;
};

struct MouseTrigger {
    MouseButton button = MouseButton::Middle;
    friend bool operator==(const MouseTrigger&, const MouseTrigger&) = default;
};

using HotkeyTrigger = std::variant<KeyboardTrigger, MouseTrigger>;

struct HotkeyBinding {
    HotkeyTrigger trigger;
    HotkeyModifiers modifiers;
    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

inline constexpr std::uint32_t kDefaultReleaseDelayMs = 150;
inline constexpr std::uint32_t kMaxReleaseDelayMs = 2000;

// Every producer keeps `enabled` false without a binding and `release_delay_ms` at most 2000.
struct HotkeySettings {
    bool enabled = false;
    HotkeyMode mode = HotkeyMode::ToggleMute;
    std::optional<HotkeyBinding> binding;
    std::uint32_t release_delay_ms = kDefaultReleaseDelayMs;
    bool suppress_input = false;
    bool sound_feedback = false;
    friend bool operator==(const HotkeySettings&, const HotkeySettings&) = default;
};

nlohmann::ordered_json to_json(const HotkeyModifiers& modifiers);
nlohmann::ordered_json to_json(const HotkeyTrigger& trigger);
nlohmann::ordered_json to_json(const HotkeyBinding& binding);
// "binding" is null when there is none.
nlohmann::ordered_json to_json(const HotkeySettings& settings);

// Field-by-field forms for log lines: "HotkeyBinding { trigger: Keyboard { code: "F9" }, ... }".
std::string debug_form(HotkeyMode mode);  // "ToggleMute", "PushToTalk", "PushToMute"
std::string debug_form(const HotkeyTrigger& trigger);
std::string debug_form(const HotkeyBinding& binding);
std::string debug_form(const HotkeySettings& settings);

}  // namespace ostrelle::hotkey
