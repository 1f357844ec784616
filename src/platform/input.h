// Keyboard and mouse input of the desktop, as the global shortcuts reach it: low-level hooks whose
// procedures see each key and button event before any application and may swallow it, the
// message loop those procedures run in, the asynchronous key state, the foreground window's
// keyboard layout, scan-code mapping, and hotkeys registered without a window.
#pragma once

#include <cstdint>

#include "platform/system_error.h"

namespace ostrelle::platform {

// Window messages the low-level hooks are called with.
namespace input_message {
inline constexpr std::uint32_t key_down = 0x100;
inline constexpr std::uint32_t key_up = 0x101;
inline constexpr std::uint32_t sys_key_down = 0x104;
inline constexpr std::uint32_t sys_key_up = 0x105;
inline constexpr std::uint32_t left_button_down = 0x201;
inline constexpr std::uint32_t left_button_up = 0x202;
inline constexpr std::uint32_t right_button_down = 0x204;
inline constexpr std::uint32_t right_button_up = 0x205;
inline constexpr std::uint32_t middle_button_down = 0x207;
inline constexpr std::uint32_t middle_button_up = 0x208;
inline constexpr std::uint32_t x_button_down = 0x20B;
inline constexpr std::uint32_t x_button_up = 0x20C;
}  // namespace input_message

// Flags of a keyboard hook event.
namespace key_flag {
inline constexpr std::uint32_t extended = 0x01;
inline constexpr std::uint32_t injected = 0x10;
inline constexpr std::uint32_t alt_down = 0x20;
inline constexpr std::uint32_t up = 0x80;
}  // namespace key_flag

// Flag of a mouse hook event; the X button number is the high word of `mouse_data`.
inline constexpr std::uint32_t mouse_flag_injected = 0x01;
inline constexpr std::uint16_t x_button_1 = 1;
inline constexpr std::uint16_t x_button_2 = 2;

// Virtual-key codes the program names.
namespace vk {
inline constexpr std::uint32_t left_button = 0x01;
inline constexpr std::uint32_t right_button = 0x02;
inline constexpr std::uint32_t middle_button = 0x04;
inline constexpr std::uint32_t x_button_1 = 0x05;
inline constexpr std::uint32_t x_button_2 = 0x06;
inline constexpr std::uint32_t shift = 0x10;
inline constexpr std::uint32_t control = 0x11;
inline constexpr std::uint32_t menu = 0x12;  // Alt
inline constexpr std::uint32_t snapshot = 0x2C;
inline constexpr std::uint32_t home = 0x24;
inline constexpr std::uint32_t f9 = 0x78;
inline constexpr std::uint32_t f10 = 0x79;
inline constexpr std::uint32_t f12 = 0x7B;
inline constexpr std::uint32_t num_lock = 0x90;
inline constexpr std::uint32_t left_shift = 0xA0;
inline constexpr std::uint32_t right_shift = 0xA1;
inline constexpr std::uint32_t left_control = 0xA2;
inline constexpr std::uint32_t right_control = 0xA3;
inline constexpr std::uint32_t left_menu = 0xA4;
inline constexpr std::uint32_t right_menu = 0xA5;
}  // namespace vk

// Modifier flags of a registered hotkey.
namespace hotkey_modifier {
inline constexpr std::uint32_t alt = 0x1;
inline constexpr std::uint32_t control = 0x2;
inline constexpr std::uint32_t shift = 0x4;
inline constexpr std::uint32_t win = 0x8;
inline constexpr std::uint32_t no_repeat = 0x4000;
}  // namespace hotkey_modifier

// High bit of an asynchronous key state: the key is down.
inline constexpr std::uint16_t key_state_down = 0x8000;

// The 0xE0 prefix of an extended scan code in the mapping calls.
inline constexpr std::uint32_t extended_scan_prefix = 0xE000;

// Opaque system handles; 0 is none.
using HookHandle = std::uintptr_t;
using ModuleHandle = std::uintptr_t;
using WindowHandle = std::uintptr_t;
using KeyboardLayout = std::uintptr_t;

// One key transition as a low-level keyboard hook sees it.
struct KeyboardHookEvent {
    std::uint32_t message = 0;  // input_message::key_down, key_up, sys_key_down or sys_key_up
    std::uint32_t vk_code = 0;
    std::uint32_t scan_code = 0;  // without the extended prefix; see key_flag::extended
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
};

// One mouse event as a low-level mouse hook sees it.
struct MouseHookEvent {
    std::uint32_t message = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t mouse_data = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
};

enum class HookVerdict : std::uint8_t { Pass, Swallow };

// Hook procedures take no user data, as the system's do: what they need they keep in the storage
// of the thread that installed them, on which they run.
using KeyboardHookProc = HookVerdict (*)(const KeyboardHookEvent&);
using MouseHookProc = HookVerdict (*)(const MouseHookEvent&);

class Input {
public:
    virtual ~Input() = default;

    // The executable's module handle; 0 when it cannot be had.
    virtual ModuleHandle module_handle() = 0;

    // Installs a desktop-wide hook owned by the calling thread; its procedure runs on that thread
    // while the thread runs message_loop(). One keyboard and one mouse hook per thread.
    virtual SystemResult<HookHandle> install_keyboard_hook(KeyboardHookProc proc, ModuleHandle module) = 0;
    virtual SystemResult<HookHandle> install_mouse_hook(MouseHookProc proc, ModuleHandle module) = 0;
    virtual SystemStatus remove_hook(HookHandle hook) = 0;

    // Receives and dispatches the calling thread's messages until it is told to quit.
    virtual void message_loop() = 0;

    // The state of a virtual key now; key_state_down when it is down.
    virtual std::uint16_t async_key_state(std::uint32_t vk) = 0;

    // The foreground window (0 when there is none), the thread that owns a window (0 for none),
    // and a thread's keyboard layout (thread 0: the calling thread's).
    virtual WindowHandle foreground_window() = 0;
    virtual std::uint32_t window_thread_id(WindowHandle window) = 0;
    virtual KeyboardLayout keyboard_layout(std::uint32_t thread_id) = 0;

    // The virtual key of a scan code (extended keys with extended_scan_prefix), telling left and
    // right modifier keys apart; 0 when the layout has none. Without a layout: the calling
    // thread's.
    virtual std::uint32_t scan_code_to_vk(std::uint32_t scan_code, KeyboardLayout layout) = 0;
    virtual std::uint32_t scan_code_to_vk(std::uint32_t scan_code) = 0;

    // A hotkey of the calling thread, without a window. A refusal carries the thread's last error,
    // which the system may leave at 0.
    virtual SystemStatus register_hotkey(std::int32_t id, std::uint32_t modifiers, std::uint32_t vk) = 0;
    virtual SystemStatus unregister_hotkey(std::int32_t id) = 0;
};

}  // namespace ostrelle::platform
