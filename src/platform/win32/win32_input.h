// Keyboard and mouse input on Windows: low-level hooks (SetWindowsHookExW with WH_KEYBOARD_LL and
// WH_MOUSE_LL) behind trampolines that find the thread's procedure in thread-local storage, the
// thread's message loop, GetAsyncKeyState, the foreground window's layout, MapVirtualKey(Ex)W
// and RegisterHotKey without a window.
#pragma once

#include "platform/input.h"

namespace ostrelle::platform::win32 {

class Win32Input final : public Input {
public:
    ModuleHandle module_handle() override;
    SystemResult<HookHandle> install_keyboard_hook(KeyboardHookProc proc, ModuleHandle module) override;
    SystemResult<HookHandle> install_mouse_hook(MouseHookProc proc, ModuleHandle module) override;
    SystemStatus remove_hook(HookHandle hook) override;
    void message_loop() override;
    std::uint16_t async_key_state(std::uint32_t vk) override;
    WindowHandle foreground_window() override;
    std::uint32_t window_thread_id(WindowHandle window) override;
    KeyboardLayout keyboard_layout(std::uint32_t thread_id) override;
    std::uint32_t scan_code_to_vk(std::uint32_t scan_code, KeyboardLayout layout) override;
    std::uint32_t scan_code_to_vk(std::uint32_t scan_code) override;
    SystemStatus register_hotkey(std::int32_t id, std::uint32_t modifiers, std::uint32_t vk) override;
    SystemStatus unregister_hotkey(std::int32_t id) override;
};

}  // namespace ostrelle::platform::win32
