// The state the hotkey backend shares with the hook thread and the keyboard poller: two flags and
// two packed 64-bit words, each an independent atomic behind its own shared handle, so the hook
// procedures read them without a lock.
//
// HotkeySuppressionWord (0: swallow nothing): bits 0-15 the bound key's scan code, or for a mouse
// button its number + 1; bits 32-34 ctrl, shift, alt; bit 62 a mouse trigger; bit 63 armed.
// HotkeyBindingWord: bits 0-15 the bound key's scan code; bit 16 the key is down and bit 17 its
// numpad twin is down (marks of the keyboard hook); bit 18 the key went down with the binding's
// modifiers since the poller's last look (set by the hook, taken by the poller, so that a tap
// shorter than one poll still counts); bits 32-34 ctrl, shift, alt; bits 35-61 a
// generation that every publish and suspend advances; bit 63 a keyboard binding is active.
//
// Besides the words: whether the keyboard hook is in place, and the poller's wake. The poller rests
// between looks while no key of the binding can be down; whatever can change that (an event of the
// bound key or its twin at the hook, new settings, the end of capture, the hook coming or going)
// rings the wake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hotkey/binding.h"
#include "platform/doorbell.h"

namespace ostrelle::hotkey {

namespace word {
inline constexpr std::uint64_t kScanCodeMask = 0xFFFF;
inline constexpr std::uint64_t kLow32Mask = 0xFFFFFFFF;
inline constexpr std::uint64_t kKeyDown = 1ull << 16;
inline constexpr std::uint64_t kTwinDown = 1ull << 17;
inline constexpr std::uint64_t kMarks = kKeyDown | kTwinDown;
inline constexpr std::uint64_t kTapped = 1ull << 18;
inline constexpr std::uint64_t kCtrl = 1ull << 32;
inline constexpr std::uint64_t kShift = 1ull << 33;
inline constexpr std::uint64_t kAlt = 1ull << 34;
inline constexpr std::uint64_t kGenerationUnit = 1ull << 35;
inline constexpr std::uint64_t kGenerationMask = ((1ull << 27) - 1) << 35;
inline constexpr std::uint64_t kMouse = 1ull << 62;
inline constexpr std::uint64_t kArmed = 1ull << 63;
// Scan code without the extended flag: the low byte (bits 9-15 are always clear).
inline constexpr std::uint64_t kLowByteMask = 0xFEFF;
}  // namespace word

// The shared items of the Windows hotkey backend. Copies share the same atomics.
struct HotkeySharedState {
    std::shared_ptr<std::atomic<bool>> capture_active = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> forward_hook_events = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> suppression_word = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> binding_word = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Set by the hook thread while its keyboard hook is installed and answering: only then does a
    // key event reach the poller's wake, so only then may the poller rest.
    std::shared_ptr<std::atomic<bool>> keyboard_hook_live = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::Doorbell> poller_wake = std::make_shared<platform::Doorbell>();
};

// Wakes the keyboard poller for a look. Never blocks; the hook procedure calls it.
inline void wake_keyboard_poller(const HotkeySharedState& state) {
    state.poller_wake->ring();
}

// The scan codes shared by a keypad key and an editing, arrow or Enter key (told apart only by the
// extended flag), which can give the same virtual key.
bool is_numpad_twin(std::uint8_t low_byte);

// The modifier bits (32-34) of a binding; `meta` is in neither word.
std::uint64_t modifier_bits(const HotkeyModifiers& modifiers);

std::uint64_t suppression_word_for(const HotkeySettings& settings);
// The binding word that follows `old`: the next generation, no marks, and the binding of
// `settings` when it is an enabled keyboard binding with a scan code.
std::uint64_t next_binding_word(std::uint64_t old, const HotkeySettings& settings);
// The next generation with no binding.
std::uint64_t next_empty_binding_word(std::uint64_t old);

// Writes forward_hook_events, HotkeySuppressionWord and HotkeyBindingWord, in that order. Whoever
// publishes wakes the poller once the controller has its command.
void publish_hotkey_binding(const HotkeySharedState& state, const HotkeySettings& settings);

}  // namespace ostrelle::hotkey
