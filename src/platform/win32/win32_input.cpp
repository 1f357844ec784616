/*
 * Connects the program to Windows keyboard and mouse input. The low-level hooks carry no user
 * data, so installing one stores the caller's procedure in a thread-local slot, where a trampoline
 * finds it, turns the raw data into an event and either swallows it or passes it on. Windows calls
 * such a hook on the thread that installed it while that thread fetches messages, so installing,
 * message_loop and remove_hook belong on one thread. The other methods are thin conversions
 * between the platform's types and Windows handles.
 */
#include "platform/win32/win32_input.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// A hook procedure receives no user data; each thread keeps its own in these slots.
thread_local KeyboardHookProc t_keyboard_proc = nullptr;
thread_local MouseHookProc t_mouse_proc = nullptr;
// Non-null while this thread has the hook installed; install refuses a second one by it, and
// remove_hook uses it to tell which procedure to clear.
thread_local HHOOK t_keyboard_hook = nullptr;
thread_local HHOOK t_mouse_hook = nullptr;

// The event is a copy because the structure behind `lparam` is only valid during the call.
// Returning 1 keeps the key from the rest of the system; codes other than HC_ACTION must be passed
// on untouched.
LRESULT CALLBACK keyboard_trampoline(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && t_keyboard_proc != nullptr) {
        const auto* raw = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        const KeyboardHookEvent event{static_cast<std::uint32_t>(wparam), raw->vkCode, raw->scanCode, raw->flags,
                                      raw->time};
        if (t_keyboard_proc(event) == HookVerdict::Swallow) return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Works like keyboard_trampoline. For the wheel, `mouseData` carries the signed distance in its
// high word, so 0x00780000 is one notch of 120.
LRESULT CALLBACK mouse_trampoline(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && t_mouse_proc != nullptr) {
        const auto* raw = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
        const MouseHookEvent event{static_cast<std::uint32_t>(wparam), raw->pt.x, raw->pt.y, raw->mouseData,
                                   raw->flags, raw->time};
        if (t_mouse_proc(event) == HookVerdict::Swallow) return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

template <class Proc>
SystemResult<HookHandle> install(int id, HOOKPROC trampoline, Proc proc, Proc& slot, HHOOK& hook_slot,
                                 ModuleHandle module) {
    if (proc == nullptr) return failure(ERROR_INVALID_PARAMETER);
    if (hook_slot != nullptr) return failure(ERROR_ALREADY_REGISTERED);
    // Stored before the hook exists, so that the trampoline finds the procedure from the first
    // event on.
    slot = proc;
    HHOOK hook = SetWindowsHookExW(id, trampoline, reinterpret_cast<HINSTANCE>(module), 0);
    if (hook == nullptr) {
        // Read before anything else can change it; the slot is then emptied so that a later
        // install starts clean.
        const DWORD code = GetLastError();
        slot = nullptr;
        return failure(code);
    }
    hook_slot = hook;
    return reinterpret_cast<HookHandle>(hook);
}

}  // namespace

ModuleHandle Win32Input::module_handle() {
    return reinterpret_cast<ModuleHandle>(GetModuleHandleW(nullptr));
}

SystemResult<HookHandle> Win32Input::install_keyboard_hook(KeyboardHookProc proc, ModuleHandle module) {
    return install(WH_KEYBOARD_LL, keyboard_trampoline, proc, t_keyboard_proc, t_keyboard_hook, module);
}

SystemResult<HookHandle> Win32Input::install_mouse_hook(MouseHookProc proc, ModuleHandle module) {
    return install(WH_MOUSE_LL, mouse_trampoline, proc, t_mouse_proc, t_mouse_hook, module);
}

// The slots are cleared only after Windows has removed the hook; on failure they stay, and the
// hook keeps working.
SystemStatus Win32Input::remove_hook(HookHandle hook) {
    auto* handle = reinterpret_cast<HHOOK>(hook);
    if (!UnhookWindowsHookEx(handle)) return last_failure();
    if (handle == t_keyboard_hook) {
        t_keyboard_hook = nullptr;
        t_keyboard_proc = nullptr;
    } else if (handle == t_mouse_hook) {
        t_mouse_hook = nullptr;
        t_mouse_proc = nullptr;
    }
    return {};
}

// Blocks until WM_QUIT arrives.
void Win32Input::message_loop() {
    MSG message;
    // -1 is a failure to read the queue, not a message: stop rather than spin on it.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The cast keeps the bits: a key that is down has 0x8000 set, which is negative in the signed
// result.
std::uint16_t Win32Input::async_key_state(std::uint32_t vk) {
    return static_cast<std::uint16_t>(GetAsyncKeyState(static_cast<int>(vk)));
}

// Can be null while no window has the focus. window_thread_id then gives 0, for which
// keyboard_layout returns the calling thread's own layout.
WindowHandle Win32Input::foreground_window() {
    return reinterpret_cast<WindowHandle>(GetForegroundWindow());
}

std::uint32_t Win32Input::window_thread_id(WindowHandle window) {
    return GetWindowThreadProcessId(reinterpret_cast<HWND>(window), nullptr);
}

KeyboardLayout Win32Input::keyboard_layout(std::uint32_t thread_id) {
    return reinterpret_cast<KeyboardLayout>(GetKeyboardLayout(thread_id));
}

// The EX mapping tells left from right modifier keys; 0 means the code has no key in this layout.
std::uint32_t Win32Input::scan_code_to_vk(std::uint32_t scan_code, KeyboardLayout layout) {
    return MapVirtualKeyExW(scan_code, MAPVK_VSC_TO_VK_EX, reinterpret_cast<HKL>(layout));
}

std::uint32_t Win32Input::scan_code_to_vk(std::uint32_t scan_code) {
    return MapVirtualKeyW(scan_code, MAPVK_VSC_TO_VK_EX);
}

// Without a window, WM_HOTKEY is posted to the calling thread's queue, so unregister_hotkey must
// run on the same thread with the same id.
SystemStatus Win32Input::register_hotkey(std::int32_t id, std::uint32_t modifiers, std::uint32_t vk) {
    SetLastError(ERROR_SUCCESS);
    if (!RegisterHotKey(nullptr, id, modifiers, vk)) return last_failure();
    return {};
}

SystemStatus Win32Input::unregister_hotkey(std::int32_t id) {
    if (!UnregisterHotKey(nullptr, id)) return last_failure();
    return {};
}

}  // namespace ostrelle::platform::win32
