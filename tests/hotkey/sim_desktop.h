// A simulated machine for the hotkey tests, on the steady clock, and the keys they press.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "hotkey/key_codes.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::hotkey::testing {

inline std::unique_ptr<platform::sim::SimMachine> make_machine(base::Clock& clock = base::steady_clock()) {
    auto made = platform::sim::SimMachine::create(clock);
    if (!made) {
        std::cerr << "cannot build the simulated machine: " << made.error().chain() << "\n";
        std::abort();
    }
    return std::move(*made);
}

// The physical key with this name, as the desktop takes it.
inline std::uint16_t key(std::string_view code) {
    const auto scan = code_to_scan_code(code);
    if (!scan) {
        std::cerr << "no such key: " << code << "\n";
        std::abort();
    }
    return *scan;
}

inline HotkeyBinding binding(std::string code, HotkeyModifiers modifiers = {}) {
    return HotkeyBinding{KeyboardTrigger{std::move(code)}, modifiers};
}

inline constexpr HotkeyModifiers kNoModifiers{};
inline constexpr HotkeyModifiers kCtrl{true, false, false, false};
inline constexpr HotkeyModifiers kShift{false, true, false, false};
inline constexpr HotkeyModifiers kCtrlShift{true, true, false, false};
inline constexpr HotkeyModifiers kCtrlAlt{true, false, true, false};

}  // namespace ostrelle::hotkey::testing
