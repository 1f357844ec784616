// What travels between the hotkey threads: key and button transitions from the hooks and the
// poller, the commands the controller thread takes, and the actions it hands to the shell.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "hotkey/binding.h"

namespace ostrelle::hotkey {

// One key or button going down (a key's auto-repeat is another press) or up. `modifiers` is the
// producer's own sample of the modifier keys; the keyboard hook takes none.
struct HotkeyInputEvent {
    HotkeyTrigger trigger;
    std::optional<HotkeyModifiers> modifiers;
    bool released = false;
    friend bool operator==(const HotkeyInputEvent&, const HotkeyInputEvent&) = default;
};

struct HotkeyAction {
    // Mute (true) or unmute; `mode` is that of the settings in force when it was decided.
    struct SetMuted {
        bool muted = false;
        HotkeyMode mode = HotkeyMode::ToggleMute;
        friend bool operator==(const SetMuted&, const SetMuted&) = default;
    };
    struct ToggleMuted {
        friend bool operator==(const ToggleMuted&, const ToggleMuted&) = default;
    };
    struct Captured {
        HotkeyBinding binding;
        friend bool operator==(const Captured&, const Captured&) = default;
    };
    struct CaptureCancelled {
        friend bool operator==(const CaptureCancelled&, const CaptureCancelled&) = default;
    };

    std::variant<SetMuted, ToggleMuted, Captured, CaptureCancelled> value;

    static HotkeyAction set_muted(bool muted, HotkeyMode mode) { return {SetMuted{muted, mode}}; }
    static HotkeyAction toggle_muted() { return {ToggleMuted{}}; }
    static HotkeyAction captured(HotkeyBinding binding) { return {Captured{std::move(binding)}}; }
    static HotkeyAction capture_cancelled() { return {CaptureCancelled{}}; }

    friend bool operator==(const HotkeyAction&, const HotkeyAction&) = default;
};

// "SetMuted { muted: true, mode: PushToTalk }", "ToggleMuted", "Captured(HotkeyBinding { ... })",
// "CaptureCancelled": for the controller's debug log.
std::string debug_form(const HotkeyAction& action);

struct HotkeyRuntimeCommand {
    struct Input {
        HotkeyInputEvent event;
        friend bool operator==(const Input&, const Input&) = default;
    };
    struct ApplySettings {
        HotkeySettings settings;
        friend bool operator==(const ApplySettings&, const ApplySettings&) = default;
    };
    struct BeginCapture {
        friend bool operator==(const BeginCapture&, const BeginCapture&) = default;
    };
    struct CancelCapture {
        friend bool operator==(const CancelCapture&, const CancelCapture&) = default;
    };
    struct Suspend {
        friend bool operator==(const Suspend&, const Suspend&) = default;
    };

    std::variant<Input, ApplySettings, BeginCapture, CancelCapture, Suspend> value;

    static HotkeyRuntimeCommand input(HotkeyInputEvent event) { return {Input{std::move(event)}}; }
    static HotkeyRuntimeCommand apply_settings(HotkeySettings settings) { return {ApplySettings{std::move(settings)}}; }
    static HotkeyRuntimeCommand begin_capture() { return {BeginCapture{}}; }
    static HotkeyRuntimeCommand cancel_capture() { return {CancelCapture{}}; }
    static HotkeyRuntimeCommand suspend() { return {Suspend{}}; }

    friend bool operator==(const HotkeyRuntimeCommand&, const HotkeyRuntimeCommand&) = default;
};

}  // namespace ostrelle::hotkey
