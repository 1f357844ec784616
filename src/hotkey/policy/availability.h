// Whether Windows or another program already holds a shortcut, and warnings about shortcuts that
// work but may surprise: the advice the shortcut editor shows beside a candidate binding.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "hotkey/binding.h"
#include "hotkey/policy/hotkey_error.h"
#include "platform/input.h"

namespace ostrelle::hotkey {

// The identifier of the probe's short-lived test registration; nothing else registers hotkeys.
inline constexpr std::int32_t kProbeHotkeyId = 20034;

struct HotkeyConflict {
    HotkeyConflictKind kind = HotkeyConflictKind::None;
    std::string message;  // shown unchanged; empty when there is nothing to say

    friend bool operator==(const HotkeyConflict&, const HotkeyConflict&) = default;
};

// {"kind": "none" | "invalid" | ..., "message": text}
nlohmann::ordered_json to_json(const HotkeyConflict& conflict);

// The message is the error's text. Reserved: reserved; KeyUnsupported: invalid; AlreadyUsed:
// registered; Registration: unavailable; every other error: invalid.
HotkeyConflict hotkey_error_to_conflict(const HotkeyError& error);

// Registers the shortcut for a moment (on the calling thread, under a process-wide lock that
// serialises probes) and adds warnings. Never fails; blocks only for the system calls.
HotkeyConflict probe_hotkey_availability(platform::Input& input, HotkeyBinding binding);

}  // namespace ostrelle::hotkey
