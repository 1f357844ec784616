/*
 * Packs the hotkey settings into atomic words that other threads can read without a lock. One word
 * describes what to swallow, the other the keyboard binding together with a generation count.
 * Publishing derives both from the same settings, along with the flag that turns on mouse
 * forwarding.
 */
#include "hotkey/runtime/hotkey_words.h"

#include <algorithm>
#include <array>

#include "hotkey/key_codes.h"

namespace ostrelle::hotkey {

namespace {

// The scan code of an enabled keyboard binding that has one.
std::optional<ScanCode> bound_scan_code(const HotkeySettings& settings) {
    if (!settings.enabled || !settings.binding) return std::nullopt;
    const auto* key = std::get_if<KeyboardTrigger>(&settings.binding->trigger);
    if (key == nullptr) return std::nullopt;
    return code_to_scan_code(key->code);
}

}  // namespace

bool is_numpad_twin(std::uint8_t low_byte) {
    constexpr std::array<std::uint8_t, 11> kTwins = {0x1C, 0x47, 0x48, 0x49, 0x4B, 0x4D,
                                                     0x4F, 0x50, 0x51, 0x52, 0x53};
    return std::find(kTwins.begin(), kTwins.end(), low_byte) != kTwins.end();
}

std::uint64_t modifier_bits(const HotkeyModifiers& modifiers) {
    return (modifiers.ctrl ? word::kCtrl : 0) | (modifiers.shift ? word::kShift : 0) |
           (modifiers.alt ? word::kAlt : 0);
}

// Zero means nothing is swallowed: the result when the shortcut is disabled, suppression is off,
// there is no binding or its key has no scan code.
std::uint64_t suppression_word_for(const HotkeySettings& settings) {
    if (!settings.enabled || !settings.suppress_input || !settings.binding) return 0;
    const HotkeyBinding& binding = *settings.binding;
    if (const auto* mouse = std::get_if<MouseTrigger>(&binding.trigger)) {
        // Adding 1 keeps the button field from being zero: a button whose enumerator is 0 is
        // stored as 1.
        return word::kArmed | word::kMouse | (static_cast<std::uint64_t>(mouse->button) + 1) |
               modifier_bits(binding.modifiers);
    }
    const auto scan = bound_scan_code(settings);
    if (!scan) return 0;
    return word::kArmed | *scan | modifier_bits(binding.modifiers);
}

// Moves to the next generation and clears everything else. The new word differs from the old one
// even if the same binding is published again, so a reader can notice the change.
std::uint64_t next_empty_binding_word(std::uint64_t old) {
    return (old + word::kGenerationUnit) & word::kGenerationMask;
}

std::uint64_t next_binding_word(std::uint64_t old, const HotkeySettings& settings) {
    const std::uint64_t next = next_empty_binding_word(old);
    const auto scan = bound_scan_code(settings);
    // A mouse, disabled or unmappable binding still advances the generation but leaves the word
    // unarmed.
    if (!scan) return next;
    return next | word::kArmed | *scan | modifier_bits(settings.binding->modifiers);
}

// An enabled mouse binding without suppression gives forwarding on, suppression word 0 and an
// unarmed binding word. A mappable keyboard binding with suppression gives forwarding off and both
// words armed.
void publish_hotkey_binding(const HotkeySharedState& state, const HotkeySettings& settings) {
    const bool mouse_binding = settings.enabled && settings.binding &&
                               std::holds_alternative<MouseTrigger>(settings.binding->trigger);
    state.forward_hook_events->store(mouse_binding);
    state.suppression_word->store(suppression_word_for(settings));
    std::uint64_t old = state.binding_word->load();
    // The new word depends on the old generation, so it is computed afresh on each attempt; a
    // plain store could lose an advance made by another thread.
    while (!state.binding_word->compare_exchange_weak(old, next_binding_word(old, settings))) {
    }
}

}  // namespace ostrelle::hotkey
