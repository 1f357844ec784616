/*
 * Runs the hotkey state machine on one thread. Each step waits for a command or, when a release is
 * pending, at most until its deadline, passes the event to the machine and forwards the action
 * that may result. Since the machine is driven from this loop alone, it is fed strictly one event
 * at a time.
 */
#include "hotkey/runtime/hotkey_controller.h"

#include <utility>

#include "logging/log.h"

namespace ostrelle::hotkey {

HotkeyController::HotkeyController(base::Receiver<HotkeyRuntimeCommand> commands, base::Sender<HotkeyAction> actions,
                                   HotkeySettings settings, base::Clock& clock)
    : commands_(std::move(commands)), actions_(std::move(actions)), machine_(std::move(settings)), clock_(clock) {}

// The command is owned here and visited by non-const reference, which lets new settings be moved
// into the machine instead of copied.
HotkeyActions HotkeyController::run(HotkeyRuntimeCommand command) {
    struct Operation {
        HotkeyController& self;
        HotkeyActions operator()(HotkeyRuntimeCommand::Input& c) const {
            // The time is read when the command is handled, not when it was sent.
            return self.machine_.hotkey_machine_step(c.event, self.clock_.now());
        }
        HotkeyActions operator()(HotkeyRuntimeCommand::ApplySettings& c) const {
            return self.machine_.apply_hotkey_settings_step(std::move(c.settings));
        }
        HotkeyActions operator()(HotkeyRuntimeCommand::BeginCapture&) const { return self.machine_.begin_capture_step(); }
        HotkeyActions operator()(HotkeyRuntimeCommand::CancelCapture&) const {
            return self.machine_.cancel_capture_step();
        }
        HotkeyActions operator()(HotkeyRuntimeCommand::Suspend&) const { return self.machine_.suspend_hotkey_step(); }
    };
    return std::visit(Operation{*this}, command.value);
}

bool HotkeyController::step() {
    // Looked up again on every step, as the previous command may have set, changed or cleared the
    // deadline.
    const auto& deadline = machine_.release_deadline();
    auto received = deadline ? commands_.recv_until(clock_, *deadline) : commands_.recv();
    HotkeyActions action;
    if (received) {
        action = run(std::move(*received));
    } else if (received.error() == base::RecvError::Disconnected) {
        return false;
    } else {
        // A wake before the deadline finds nothing to do and waits again for the rest.
        action = machine_.expire_release_deadline(clock_.now());
    }
    // Many inputs change the machine's state without producing an action; the loop simply goes on.
    if (!action) return true;
    // Logged before the send, which moves the action away.
    LOG_DEBUG(kRuntimeLogTarget, "Hotkey action emitted", logging::field("action", debug_form(*action)));
    if (!actions_.send(std::move(*action))) {
        LOG_ERROR(kRuntimeLogTarget, "Hotkey action receiver disconnected");
        return false;
    }
    return true;
}

// Takes the controller by value, so both channel ends are destroyed when the loop ends; from then
// on, sending a command fails.
void hotkey_controller(HotkeyController controller) {
    while (controller.step()) {
    }
}

}  // namespace ostrelle::hotkey
