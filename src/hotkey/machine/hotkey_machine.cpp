/*
 * Decides when a shortcut mutes, unmutes or is recorded. Each input event first updates the set of
 * pressed triggers, then goes to normal handling or to capture, depending on the capture state. In
 * normal handling engaged_ remembers that the held shortcut has already acted, and while armed_ is
 * false nothing acts until the shortcut has been seen not held. A delayed push-to-talk mute is
 * only noted as a deadline, so the caller must call expire_release_deadline once that time comes.
 * The commands reset this shared state, each in its own way.
 */
#include "hotkey/machine/hotkey_machine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

namespace ostrelle::hotkey {

namespace {

bool is_key(const HotkeyTrigger& trigger, std::string_view code) {
    const auto* key = std::get_if<KeyboardTrigger>(&trigger);
    return key != nullptr && key->code == code;
}

// Keys that capture passes over: they are modifiers of the binding to come, or move focus.
bool ignored_while_capturing(std::string_view code) {
    // These keys still enter pressed_ before capture looks at them, which is how Control held
    // before K becomes part of the binding.
    constexpr std::array<std::string_view, 7> kIgnored = {"Tab",          "ShiftLeft", "ShiftRight", "ControlLeft",
                                                          "ControlRight", "AltLeft",   "AltRight"};
    return std::find(kIgnored.begin(), kIgnored.end(), code) != kIgnored.end();
}

// Escape gives up; a Windows key cannot be a shortcut's modifier, so it gives up too.
bool cancels_capture(std::string_view code) {
    return code == "Escape" || code == "MetaLeft" || code == "MetaRight";
}

}  // namespace

HotkeyMachine::HotkeyMachine(HotkeySettings settings) : settings_(std::move(settings)) {}

bool HotkeyMachine::is_pressed(const HotkeyTrigger& trigger) const {
    return std::find(pressed_.begin(), pressed_.end(), trigger) != pressed_.end();
}

// Stands in for a producer's sample. Left and right keys count alike, and only ctrl, shift and alt
// are filled in.
HotkeyModifiers HotkeyMachine::modifiers_from_pressed_keys() const {
    HotkeyModifiers m;
    for (const HotkeyTrigger& t : pressed_) {
        m.ctrl = m.ctrl || is_key(t, "ControlLeft") || is_key(t, "ControlRight");
        m.shift = m.shift || is_key(t, "ShiftLeft") || is_key(t, "ShiftRight");
        m.alt = m.alt || is_key(t, "AltLeft") || is_key(t, "AltRight");
    }
    return m;
}

// The modifiers must match exactly: with Ctrl+K bound, Ctrl+Shift+K does not count as held.
bool HotkeyMachine::binding_is_held(const HotkeyModifiers& modifiers) const {
    return settings_.enabled && settings_.binding && is_pressed(settings_.binding->trigger) &&
           modifiers == settings_.binding->modifiers;
}

HotkeyActions HotkeyMachine::resting_state() const {
    if (!settings_.enabled) return std::nullopt;
    switch (settings_.mode) {
        case HotkeyMode::PushToTalk:
            return set_muted(true);
        case HotkeyMode::PushToMute:
            return set_muted(false);
        case HotkeyMode::ToggleMute:
            break;
    }
    return std::nullopt;
}

HotkeyActions HotkeyMachine::hotkey_machine_step(const HotkeyInputEvent& event, base::TimePoint now) {
    bool changed = false;
    const auto found = std::find(pressed_.begin(), pressed_.end(), event.trigger);
    if (event.released) {
        if (found != pressed_.end()) {
            pressed_.erase(found);
            changed = true;
        }
    } else if (found == pressed_.end()) {
        pressed_.push_back(event.trigger);
        changed = true;
    }
    // A producer's sample wins even if it shows no modifier down. KeyboardPoller reports only the
    // bound key, so pressed_ would lack the modifiers held with it.
    const HotkeyModifiers modifiers = event.modifiers ? *event.modifiers : modifiers_from_pressed_keys();
    if (std::holds_alternative<CaptureOff>(capture_)) return normal_step(changed, modifiers, now);
    return capture_step(event, modifiers);
}

HotkeyActions HotkeyMachine::normal_step(bool changed, const HotkeyModifiers& modifiers, base::TimePoint now) {
    // Auto-repeats and duplicate reports never act.
    if (!changed) return std::nullopt;
    const bool held = binding_is_held(modifiers);
    // The event that finds the shortcut up only arms; the next press is the first that can act.
    if (!armed_) {
        if (!held) armed_ = true;
        return std::nullopt;
    }
    if (!engaged_ && held) {
        engaged_ = true;
        switch (settings_.mode) {
            case HotkeyMode::ToggleMute:
                return HotkeyAction::toggle_muted();
            case HotkeyMode::PushToTalk:
                // Pressing again within the release delay drops the pending mute, which would
                // otherwise cut in while the key is held.
                release_deadline_.reset();
                return set_muted(false);
            case HotkeyMode::PushToMute:
                release_deadline_.reset();
                return set_muted(true);
        }
    }
    // Letting go of a modifier ends the hold as much as letting go of the key, since the modifiers
    // no longer match.
    if (!engaged_ || held) return std::nullopt;
    engaged_ = false;
    switch (settings_.mode) {
        case HotkeyMode::ToggleMute:
            return std::nullopt;
        case HotkeyMode::PushToMute:
            return set_muted(false);
        case HotkeyMode::PushToTalk:
            if (settings_.release_delay_ms == 0) return set_muted(true);
            // With a delay of 200 ms, a release at 1000 ms mutes at the first
            // expire_release_deadline call from 1200 ms on.
            release_deadline_ = now + std::chrono::milliseconds(settings_.release_delay_ms);
            return std::nullopt;
    }
    return std::nullopt;
}

HotkeyActions HotkeyMachine::capture_step(const HotkeyInputEvent& event, const HotkeyModifiers& modifiers) {
    if (std::holds_alternative<CaptureWaiting>(capture_)) {
        if (event.released) return std::nullopt;
        if (const auto* key = std::get_if<KeyboardTrigger>(&event.trigger)) {
            if (ignored_while_capturing(key->code)) return std::nullopt;
            if (cancels_capture(key->code)) {
                capture_ = CaptureOff{};
                return HotkeyAction::capture_cancelled();
            }
        }
        // Modifiers are fixed at the press: Ctrl down, K down, Ctrl up, K up still records Ctrl+K.
        capture_ = CaptureCandidate{HotkeyBinding{event.trigger, modifiers}};
        return std::nullopt;
    }
    const auto& candidate = std::get<CaptureCandidate>(capture_);
    if (!event.released || event.trigger != candidate.binding.trigger) return std::nullopt;
    // Copied before capture_ is assigned, because that assignment destroys the candidate the
    // reference points into.
    HotkeyBinding captured = candidate.binding;
    // Capture stays on after a result, so another binding can be recorded until settings, a cancel
    // or a suspend ends it.
    capture_ = CaptureWaiting{};
    engaged_ = false;
    armed_ = true;
    return HotkeyAction::captured(std::move(captured));
}

HotkeyActions HotkeyMachine::apply_hotkey_settings_step(HotkeySettings settings) {
    settings_ = std::move(settings);
    pressed_.clear();
    engaged_ = false;
    release_deadline_.reset();
    capture_ = CaptureOff{};
    armed_ = true;
    return std::nullopt;
}

HotkeyActions HotkeyMachine::begin_capture_step() {
    pressed_.clear();
    // Capture will not act on the release of a shortcut held now, so the mode's resting mute state
    // is returned at once.
    HotkeyActions action = resting_state();
    capture_ = CaptureWaiting{};
    engaged_ = false;
    release_deadline_.reset();
    return action;
}

HotkeyActions HotkeyMachine::cancel_capture_step() {
    if (std::holds_alternative<CaptureOff>(capture_)) return std::nullopt;
    capture_ = CaptureOff{};
    engaged_ = false;
    // A shortcut still held as capture ends must not act on the next change of the pressed keys.
    armed_ = !binding_is_held(modifiers_from_pressed_keys());
    return HotkeyAction::capture_cancelled();
}

// Unlike new settings, this returns the resting state, so push-to-talk ends muted without waiting
// for the dropped deadline.
HotkeyActions HotkeyMachine::suspend_hotkey_step() {
    pressed_.clear();
    engaged_ = false;
    armed_ = true;
    release_deadline_.reset();
    capture_ = CaptureOff{};
    return resting_state();
}

HotkeyActions HotkeyMachine::expire_release_deadline(base::TimePoint now) {
    // The exact deadline counts as expired. Clearing it below makes the mute happen once.
    if (!release_deadline_ || now < *release_deadline_) return std::nullopt;
    release_deadline_.reset();
    return set_muted(true);
}

}  // namespace ostrelle::hotkey
