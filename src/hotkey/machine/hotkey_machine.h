// The state machine behind the global shortcut: key and button transitions and a few commands in,
// mute actions and capture results out. Plain logic: no thread, no system call, no clock of its own
// (the caller passes the time). One instance lives in the "hotkey-controller" thread.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "hotkey/binding.h"
#include "hotkey/machine/messages.h"

namespace ostrelle::hotkey {

struct CaptureOff {
    friend bool operator==(const CaptureOff&, const CaptureOff&) = default;
};
// Capturing; nothing held yet.
struct CaptureWaiting {
    friend bool operator==(const CaptureWaiting&, const CaptureWaiting&) = default;
};
// Capturing; a key or button is held and this binding was recorded when it went down.
struct CaptureCandidate {
    HotkeyBinding binding;
    friend bool operator==(const CaptureCandidate&, const CaptureCandidate&) = default;
};
using CaptureState = std::variant<CaptureOff, CaptureWaiting, CaptureCandidate>;

// Every operation yields at most one action.
using HotkeyActions = std::optional<HotkeyAction>;

class HotkeyMachine {
public:
    explicit HotkeyMachine(HotkeySettings settings);

    HotkeyActions hotkey_machine_step(const HotkeyInputEvent& event, base::TimePoint now);
    HotkeyActions apply_hotkey_settings_step(HotkeySettings settings);
    HotkeyActions begin_capture_step();
    HotkeyActions cancel_capture_step();
    HotkeyActions suspend_hotkey_step();
    // Mutes once the push-to-talk release delay has run out.
    HotkeyActions expire_release_deadline(base::TimePoint now);

    const std::optional<base::TimePoint>& release_deadline() const { return release_deadline_; }
    const HotkeySettings& settings() const { return settings_; }
    const CaptureState& capture() const { return capture_; }
    bool engaged() const { return engaged_; }
    bool armed() const { return armed_; }
    bool is_pressed(const HotkeyTrigger& trigger) const;

private:
    HotkeyModifiers modifiers_from_pressed_keys() const;
    bool binding_is_held(const HotkeyModifiers& modifiers) const;
    // The resting state of the mode: muted for push-to-talk, unmuted for push-to-mute.
    HotkeyActions resting_state() const;
    HotkeyActions normal_step(bool changed, const HotkeyModifiers& modifiers, base::TimePoint now);
    HotkeyActions capture_step(const HotkeyInputEvent& event, const HotkeyModifiers& modifiers);
    HotkeyAction set_muted(bool muted) const { return HotkeyAction::set_muted(muted, settings_.mode); }

    HotkeySettings settings_;
    std::vector<HotkeyTrigger> pressed_;  // a set: no entry twice
    CaptureState capture_ = CaptureOff{};
    std::optional<base::TimePoint> release_deadline_;
    bool engaged_ = false;
    bool armed_ = true;
};

}  // namespace ostrelle::hotkey
