// The low-level keyboard and mouse hook procedures of the "hotkey-hook" thread, as portable
// functions over the thread's state. They mark which physical key went down (for the poller),
// report events to the controller while capturing or while a mouse binding is active, and swallow
// the bound key or button when the user asked for it. Only atomics, the thread's own state, one
// name lookup and a non-blocking send: no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/channel.h"
#include "hotkey/machine/messages.h"
#include "hotkey/runtime/hotkey_words.h"
#include "platform/input.h"

namespace ostrelle::hotkey {

// Which of the nine modifier keys are down, by the virtual key of their events.
namespace modifier_mask {
inline constexpr std::uint16_t kShift = 0x001 | 0x002 | 0x004;
inline constexpr std::uint16_t kCtrl = 0x008 | 0x010 | 0x020;
inline constexpr std::uint16_t kAlt = 0x040 | 0x080 | 0x100;
}  // namespace modifier_mask

// The bit of a modifier key in modifier_mask, 0 for other keys.
std::uint16_t modifier_mask_bit(std::uint32_t vk);

// What the hook thread keeps: its sender, its handles to the shared items, the modifier keys it saw
// go down, the one swallowed press whose repeats and release are still to be swallowed (a key by
// its scan code, a mouse button as 2^32 + its number + 1), and the one passed press of the
// suppressed key whose repeats and release must pass too.
struct HookThreadState {
    std::optional<base::Sender<HotkeyRuntimeCommand>> sender;
    HotkeySharedState shared;
    platform::Input* input = nullptr;  // samples the modifiers for mouse events
    std::uint16_t modifier_mask = 0;
    std::optional<std::uint64_t> swallowed_input;
    std::optional<std::uint64_t> passed_input;
    // The bound key while the hook has seen it down: its auto-repeats are no fresh presses.
    std::optional<std::uint64_t> bound_key_down;
};

platform::HookVerdict keyboard_hook_step(HookThreadState& state, const platform::KeyboardHookEvent& event);
platform::HookVerdict mouse_hook_step(HookThreadState& state, const platform::MouseHookEvent& event);

// Sends Input to the controller while capturing or while hook events are forwarded; otherwise, or
// when there is no sender or no controller, the event is dropped.
void send_hook_event(HookThreadState& state, HotkeyInputEvent event);

// The procedures installed with the system: they find the state in the calling thread's storage
// (hotkey_hook_thread puts it there) and pass everything on when there is none.
platform::HookVerdict keyboard_hook_proc(const platform::KeyboardHookEvent& event);
platform::HookVerdict mouse_hook_proc(const platform::MouseHookEvent& event);

// Body of "hotkey-hook": moves the state into the thread's storage, installs both hooks, runs the
// message loop, and removes the hooks when the loop ends (or at once when neither installed).
void hotkey_hook_thread(HookThreadState state);

}  // namespace ostrelle::hotkey
