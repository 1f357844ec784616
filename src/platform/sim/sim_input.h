// The simulated desktop's keyboard and mouse, scripted by tests: a US keyboard (the numpad keys and
// their twins among the arrow and editing keys give one virtual key; Num Lock decides which
// virtual keys the keypad gives), a mouse with middle and X buttons, low-level hooks called newest
// first on the threads that own them while those threads run their message loops, and a
// foreground application that records every event no hook swallowed. Only events that reach it
// change the asynchronous key state, as on Windows.
//
// Physical keys are named by scan code with bit 8 (0x100) for the extended ones ("F9" 0x43,
// "Home" 0x147, "Numpad7" 0x47). Dispatching an event blocks until every hook has answered, so
// what the hooks sent is queued when press_key() returns. A hook procedure must not dispatch input.
//
// Fault keys (faults.h): kInstallKeyboardHook and kInstallMouseHook fail with the armed code;
// kModuleHandle makes module_handle() answer 0; kMapScanCode makes both mappings answer 0;
// kRegisterHotkey and kUnregisterHotkey fail with the armed code, which may be 0 (a refusal
// without a last error):
//   faults().fail_next(SimInput::kRegisterHotkey, errors::kHotkeyAlreadyRegistered);
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/input.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

// Scan code -> virtual key, as MapVirtualKeyEx with MAPVK_VSC_TO_VK_EX answers for one layout.
class SimKeyboardLayout {
public:
    static constexpr KeyboardLayout kUsId = 0x04090409;

    // The US layout.
    static SimKeyboardLayout us();

    // A copy in which `scan_code` (0xE0-prefixed for extended keys) maps to `vk`; 0 takes the key
    // out of the layout. The copy has an id of its own.
    SimKeyboardLayout with(std::uint32_t scan_code, std::uint32_t vk) const;

    KeyboardLayout id() const { return id_; }
    // 0 for scan codes the layout does not have.
    std::uint32_t to_vk(std::uint32_t scan_code) const;

private:
    SimKeyboardLayout() = default;

    KeyboardLayout id_ = kUsId;
    std::array<std::uint8_t, 512> table_{};  // index: low byte, +256 for extended
};

enum class SimButton : std::uint8_t { Left, Right, Middle, X1, X2 };

struct SimKeyOptions {
    bool injected = false;
};

// What the foreground application received, in order.
struct SimReceived {
    bool keyboard = true;
    KeyboardHookEvent key;
    MouseHookEvent mouse;
};

// A hotkey registered without a window; `other_program` for those held by other programs.
struct SimHotkey {
    std::int32_t id = 0;
    std::uint32_t modifiers = 0;
    std::uint32_t vk = 0;
    bool other_program = false;
};

class SimInput final : public Input {
public:
    static constexpr FaultKey kInstallKeyboardHook{"input.install_keyboard_hook"};
    static constexpr FaultKey kInstallMouseHook{"input.install_mouse_hook"};
    static constexpr FaultKey kModuleHandle{"input.module_handle"};
    static constexpr FaultKey kMapScanCode{"input.map_scan_code"};
    static constexpr FaultKey kRegisterHotkey{"input.register_hotkey"};
    static constexpr FaultKey kUnregisterHotkey{"input.unregister_hotkey"};

    static constexpr ModuleHandle kModule = 0x140000000;
    static constexpr WindowHandle kForegroundWindow = 0x10010;
    static constexpr std::uint32_t kForegroundThread = 7001;

    explicit SimInput(Faults& faults);
    // Tells every message loop to quit and waits for the loops to end, and briefly for their
    // threads to remove their hooks.
    ~SimInput() override;
    SimInput(const SimInput&) = delete;
    SimInput& operator=(const SimInput&) = delete;

    // Input.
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

    // The user's hands. A press of a key that is down is an auto-repeat. Each answers whether a
    // hook swallowed the event.
    HookVerdict press_key(std::uint16_t key, SimKeyOptions options = {});
    HookVerdict release_key(std::uint16_t key, SimKeyOptions options = {});
    HookVerdict press_button(SimButton button, SimKeyOptions options = {});
    HookVerdict release_button(SimButton button, SimKeyOptions options = {});
    // Any event as it is, for what the hands above do not produce. A passed event changes the key
    // state of its virtual key (or button).
    HookVerdict dispatch_key(const KeyboardHookEvent& event);
    HookVerdict dispatch_mouse(const MouseHookEvent& event);

    void set_num_lock(bool on);
    bool num_lock() const;

    // The foreground window, which the foreground application's thread owns, and its layout.
    void set_foreground_window(bool present);
    void set_foreground_layout(const SimKeyboardLayout& layout);
    std::vector<SimReceived> received() const;
    std::vector<KeyboardHookEvent> received_keys() const;
    void clear_received();
    // How often foreground_window() was called: the cycles in which a poller looked at the keys.
    std::uint64_t foreground_lookups() const;

    // Hooks and message loops.
    std::size_t hook_count() const;
    bool await_hook_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Posts a quit message to every thread that has a message queue (a loop that starts later
    // quits at once).
    void quit_message_loops();

    // Hotkeys.
    void hold_hotkey_elsewhere(std::uint32_t modifiers, std::uint32_t vk);
    std::vector<SimHotkey> registered_hotkeys() const;
    // Called after each successful registration, on the registering thread, outside the desktop's
    // lock; it may block or throw to stage a race.
    void on_register_hotkey(std::function<void(std::int32_t id)> callback);

private:
    struct Hook {
        HookHandle handle = 0;
        bool keyboard = true;
        KeyboardHookProc keyboard_proc = nullptr;
        MouseHookProc mouse_proc = nullptr;
        std::thread::id owner;
    };
    struct Call;
    struct Queue;

    SystemResult<HookHandle> install(bool keyboard, KeyboardHookProc keyboard_proc, MouseHookProc mouse_proc);
    HookVerdict run_hooks(bool keyboard, const KeyboardHookEvent* key, const MouseHookEvent* mouse);
    HookVerdict call_hook(const Hook& hook, const KeyboardHookEvent* key, const MouseHookEvent* mouse);
    std::shared_ptr<Queue> queue_of(std::thread::id thread);  // with mutex_ held
    KeyboardHookEvent key_event(std::uint16_t key, bool up, SimKeyOptions options) const;
    MouseHookEvent button_event(SimButton button, bool up, SimKeyOptions options) const;
    void set_down(std::uint32_t vk, bool down);  // with mutex_ held
    bool is_down(std::uint32_t vk) const;        // with mutex_ held
    const SimKeyboardLayout& layout_of(KeyboardLayout id) const;  // with mutex_ held

    Faults& faults_;
    std::mutex dispatch_mutex_;  // one event at a time, as the system's input thread
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Hook> hooks_;
    HookHandle next_handle_ = 0x1000;
    std::map<std::thread::id, std::shared_ptr<Queue>> queues_;
    std::size_t loops_running_ = 0;
    std::array<bool, 256> down_{};
    bool num_lock_ = false;
    bool foreground_present_ = true;
    SimKeyboardLayout us_layout_ = SimKeyboardLayout::us();
    SimKeyboardLayout foreground_layout_ = SimKeyboardLayout::us();
    std::vector<SimReceived> received_;
    std::uint64_t foreground_lookups_ = 0;
    std::vector<std::pair<SimHotkey, std::thread::id>> hotkeys_;
    std::function<void(std::int32_t)> register_callback_;
};

}  // namespace ostrelle::platform::sim
