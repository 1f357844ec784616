// The shortcut on the real system (under Wine in CI): the mapping calls, the probe against a
// hotkey registered first, and the whole runtime (hook thread, poller, controller) fed by
// SendInput.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "hotkey/policy/availability.h"
#include "hotkey/printers.h"
#include "hotkey/runtime/hotkey_backend.h"
#include "hotkey/runtime/hotkey_runtime.h"
#include "logging/log.h"
#include "platform/win32/system_platform.h"

namespace ostrelle::hotkey {
namespace {

using namespace std::chrono_literals;

// Runs the shortcut code against live Windows calls, with each test reaching the platform through
// this one accessor. Hotkey registrations and the keyboard state outlive a single check, so the
// tests unregister what they registered and send a release for each key they press. The runtime
// test waits for the hooks, sends keys, and reads the resulting actions from the runtime's
// channel.
platform::Platform& system() {
    return platform::win32::system_platform();
}

TEST(Win32Hotkeys, MapsScanCodesWithTheThreadsLayout) {
    platform::Input& input = system().input;
    EXPECT_EQ(input.scan_code_to_vk(0x43), static_cast<std::uint32_t>(VK_F9));
    // Extended keys take the prefix 0xE0 here, so Home is 0xE047 where the key table has 0x147.
    // Keypad 7, plain 0x47, gives the same virtual key, which is why that key alone cannot tell
    // the two apart.
    EXPECT_EQ(input.scan_code_to_vk(0xE047), static_cast<std::uint32_t>(VK_HOME));
    EXPECT_EQ(input.scan_code_to_vk(0x47), static_cast<std::uint32_t>(VK_HOME));
    EXPECT_EQ(input.scan_code_to_vk(0xE01D), static_cast<std::uint32_t>(VK_RCONTROL));
    const platform::KeyboardLayout own = input.keyboard_layout(0);
    EXPECT_EQ(input.scan_code_to_vk(0x43, own), static_cast<std::uint32_t>(VK_F9));
}

TEST(Win32Hotkeys, TheProbeFindsAShortcutRegisteredFirst) {
    const HotkeyBinding ctrl_shift_f9{KeyboardTrigger{"F9"}, HotkeyModifiers{true, true, false, false}};
    // The null window ties the hotkey to this thread under id 1. If the call fails, the test
    // stops, because the probe's answer would then prove nothing.
    ASSERT_TRUE(RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT, VK_F9)) << GetLastError();
    const HotkeyConflict taken = probe_hotkey_availability(system().input, ctrl_shift_f9);
    EXPECT_EQ(taken.kind, HotkeyConflictKind::Registered) << taken.message;
    ASSERT_TRUE(UnregisterHotKey(nullptr, 1));

    const HotkeyConflict free = probe_hotkey_availability(system().input, ctrl_shift_f9);
    EXPECT_EQ(free.kind, HotkeyConflictKind::None) << free.message;
    // The probe's test registration is gone.
    ASSERT_TRUE(RegisterHotKey(nullptr, 2, MOD_CONTROL | MOD_SHIFT, VK_F9)) << GetLastError();
    // Left registered, the combination would look taken to a later probe.
    UnregisterHotKey(nullptr, 2);
}

// A failed ASSERT returns from this helper only, not from the test that called it. No extended
// flag is sent, so it suits keys without one.
void send_key(WORD vk, WORD scan, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ASSERT_EQ(SendInput(1, &input, sizeof(input)), 1u);
}

// The top bit means down now; the low bits are masked off.
bool key_down(int vk) {
    return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

TEST(Win32Hotkeys, TheRuntimeTogglesFromSentInput) {
    logging::LogCapture log;
    HotkeySettings settings;
    settings.enabled = true;
    settings.binding = HotkeyBinding{KeyboardTrigger{"F9"}, HotkeyModifiers{true, true, false, false}};
    auto backend = std::make_shared<WindowsHotkeyBackend>(system());
    auto runtime = start_hotkey_runtime(system(), settings, backend);
    ASSERT_TRUE(runtime) << runtime.error().chain();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Keys sent before the hooks exist would pass them by. The loop also ends at the deadline, so
    // the count is asserted afterwards.
    while (log.count(logging::Level::Info, "ostrelle::hotkey::hook", "Global input hooks installed") == 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(log.count(logging::Level::Info, "ostrelle::hotkey::hook", "Global input hooks installed"), 1u);

    // The modifiers go down before F9 and come up after it, leaving nothing held for the next
    // part, whose binding has no modifiers.
    send_key(VK_LCONTROL, 0x1D, false);
    send_key(VK_LSHIFT, 0x2A, false);
    send_key(VK_F9, 0x43, false);
    EXPECT_EQ(runtime->actions.recv_for(base::steady_clock(), 10s), HotkeyAction::toggle_muted());
    send_key(VK_F9, 0x43, true);
    send_key(VK_LSHIFT, 0x2A, true);
    send_key(VK_LCONTROL, 0x1D, true);

    // With suppression the hook swallows F9, so the key state never sees it go down.
    settings.binding->modifiers = {};
    settings.suppress_input = true;
    ASSERT_TRUE(apply_hotkey_settings(*runtime->backend, settings));
    send_key(VK_F9, 0x43, false);
    EXPECT_FALSE(key_down(VK_F9));
    EXPECT_EQ(runtime->actions.recv_for(base::steady_clock(), 10s), HotkeyAction::toggle_muted());
    send_key(VK_F9, 0x43, true);
    // F10 shows that sent keys do reach the key state, so F9 reading as up is due to suppression.
    send_key(VK_F10, 0x44, false);
    EXPECT_TRUE(key_down(VK_F10)) << "other keys pass";
    send_key(VK_F10, 0x44, true);
    // Neither the F9 release nor F10 may add a toggle; a passing run waits the full 200 ms.
    EXPECT_EQ(runtime->actions.recv_for(base::steady_clock(), 200ms).error(), base::RecvError::TimedOut);
}

}  // namespace
}  // namespace ostrelle::hotkey
