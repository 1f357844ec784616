// The "hotkey-controller" thread: owns the HotkeyMachine, takes every command in arrival order,
// keeps the push-to-talk release time-out, and hands the machine's actions to the shell.
#pragma once

#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "hotkey/machine/hotkey_machine.h"
#include "hotkey/machine/messages.h"

namespace ostrelle::hotkey {

// The log target of the hotkey runtime's lines.
inline constexpr std::string_view kRuntimeLogTarget = "ostrelle::hotkey::runtime";

class HotkeyController {
public:
    HotkeyController(base::Receiver<HotkeyRuntimeCommand> commands, base::Sender<HotkeyAction> actions,
                     HotkeySettings settings, base::Clock& clock);

    // Takes one command, or wakes at the release deadline. False when the thread should end: every
    // sender of commands is gone, or nobody receives actions any more.
    bool step();

    const HotkeyMachine& machine() const { return machine_; }

private:
    HotkeyActions run(HotkeyRuntimeCommand command);

    base::Receiver<HotkeyRuntimeCommand> commands_;
    base::Sender<HotkeyAction> actions_;
    HotkeyMachine machine_;
    base::Clock& clock_;
};

// Body of "hotkey-controller".
void hotkey_controller(HotkeyController controller);

}  // namespace ostrelle::hotkey
