// What the keyboard hook procedure costs on the system's input path, counted. A binary of its own:
// the counters replace the allocator and wrap the lock functions of the whole program.
#include <gtest/gtest.h>

#include "hotkey/hook/hook_procedures.h"
#include "hotkey/sim_desktop.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"

namespace ostrelle::hotkey {
namespace {

using namespace ostrelle::hotkey::testing;
using platform::HookVerdict;
using platform::KeyboardHookEvent;

KeyboardHookEvent key_event(std::uint16_t scan, std::uint32_t vk, bool up) {
    const bool extended = (scan & kExtendedScanCode) != 0;
    return KeyboardHookEvent{up ? platform::input_message::key_up : platform::input_message::key_down, vk,
                             static_cast<std::uint32_t>(scan & 0xFF),
                             (extended ? platform::key_flag::extended : 0u) | (up ? platform::key_flag::up : 0u), 0};
}

// Outside capture and without a mouse binding, every key of the desktop passes through the hook
// without a lock or an allocation: watched, marked, swallowed or passed.
TEST(HookCost, KeysOfAKeyboardShortcutCostNoLockAndNoAllocation) {
    auto machine = make_machine();
    auto [sender, receiver] = base::unbounded<HotkeyRuntimeCommand>();
    HookThreadState state{sender, HotkeySharedState{}, &machine->platform().input, 0, std::nullopt, std::nullopt, std::nullopt};
    HotkeySettings settings;
    settings.enabled = true;
    settings.binding = binding("F9", kCtrl);
    settings.suppress_input = true;
    publish_hotkey_binding(state.shared, settings);

    const KeyboardHookEvent events[] = {
        key_event(key("KeyA"), 'A', false),
        key_event(key("KeyA"), 'A', true),
        key_event(key("ControlRight"), platform::vk::right_control, false),
        key_event(key("F9"), platform::vk::f9, false),
        key_event(key("F9"), platform::vk::f9, true),
        key_event(key("ControlRight"), platform::vk::right_control, true),
    };
    HookVerdict verdicts[6];
    {
        ostrelle::testing::AllocationCount allocations;
        ostrelle::testing::LockCount locks;
        for (int i = 0; i < 6; ++i) verdicts[i] = keyboard_hook_step(state, events[i]);
        EXPECT_EQ(allocations.allocations(), 0u);
        EXPECT_EQ(locks.locks(), 0u);
    }
    EXPECT_EQ(verdicts[3], HookVerdict::Swallow);
    EXPECT_EQ(verdicts[4], HookVerdict::Swallow);

    // The lock counter does see a report's send.
    state.shared.capture_active->store(true);
    ostrelle::testing::LockCount locks;
    keyboard_hook_step(state, events[0]);
    EXPECT_GT(locks.locks(), 0u);
}

}  // namespace
}  // namespace ostrelle::hotkey
