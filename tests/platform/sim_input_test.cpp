// The simulated desktop's keyboard and mouse behave as the Windows input they stand for: the US
// layout's mapping, the keypad and Num Lock, hooks called newest first on their own threads, and
// swallowed events that reach neither the key state nor the foreground application.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {
namespace {

// Scan codes as press_key takes them: the low byte is the code and 0x100 marks an extended key.
// Home is 0x147 and the keypad's 7 is 0x47, so they differ only in that bit.
constexpr std::uint16_t kF9 = 0x43;
constexpr std::uint16_t kF10 = 0x44;
constexpr std::uint16_t kNumpad7 = 0x47;
constexpr std::uint16_t kHome = 0x147;
constexpr std::uint16_t kNumLock = 0x145;
constexpr std::uint16_t kPause = 0x45;
constexpr std::uint16_t kLeftAlt = 0x38;
constexpr std::uint16_t kRightCtrl = 0x11D;

class SimInputTest : public ::testing::Test {
protected:
    // A lambda that returns a value cannot use ASSERT, which needs a void function, so a failure
    // is recorded with EXPECT and the machine is left null.
    std::unique_ptr<SimMachine> machine = [] {
        auto made = SimMachine::create(base::steady_clock());
        EXPECT_TRUE(made) << made.error().chain();
        return made ? std::move(*made) : nullptr;
    }();
    // The tests press keys and read the results through input; api is the interface an application
    // would call. Both refer into the machine, so the machine is declared first.
    SimInput& input = machine->input();
    Input& api = machine->platform().input;
};

TEST_F(SimInputTest, UsLayoutMapsScanCodesToVirtualKeys) {
    // Extended keys are written here with an 0xE0 prefix, not with the 0x100 bit that press_key
    // uses. A result of 0 means the code maps to no key. Both 0x47 and 0xE047 give Home, because
    // this mapping does not look at Num Lock.
    const struct {
        std::uint32_t scan;
        std::uint32_t vk;
    } cases[] = {
        {0x43, vk::f9},         {0xE047, vk::home},          {0x47, vk::home},         {0xE01D, vk::right_control},
        {0x1D, vk::left_control}, {0x2A, vk::left_shift},    {0x36, vk::right_shift},  {0xE038, vk::right_menu},
        {0x45, vk::num_lock},   {0xE045, 0},                 {0x58, vk::f12},          {0xE037, vk::snapshot},
        {0x1E, 'A'},            {0x76, 0x87},                {0x00, 0},                {0x1243, 0},
    };
    // The foreground window's layout is also US at first, so the call with a layout and the call
    // without one must agree on each row.
    const KeyboardLayout foreground = api.keyboard_layout(api.window_thread_id(api.foreground_window()));
    for (const auto& c : cases) {
        EXPECT_EQ(api.scan_code_to_vk(c.scan), c.vk) << std::hex << c.scan;
        EXPECT_EQ(api.scan_code_to_vk(c.scan, foreground), c.vk) << std::hex << c.scan;
    }
}

TEST_F(SimInputTest, TheForegroundLayoutCanBeReplacedAndTheWindowCanGo) {
    // The US layout with one change: scan code 0x43 maps to nothing. 0x44 still gives F10, which
    // shows that the rest of the layout is kept.
    input.set_foreground_layout(SimKeyboardLayout::us().with(0x43, 0));
    const std::uint32_t thread = api.window_thread_id(api.foreground_window());
    EXPECT_EQ(thread, SimInput::kForegroundThread);
    const KeyboardLayout replaced = api.keyboard_layout(thread);
    EXPECT_NE(replaced, SimKeyboardLayout::kUsId);
    EXPECT_EQ(api.scan_code_to_vk(0x43, replaced), 0u);
    EXPECT_EQ(api.scan_code_to_vk(0x44, replaced), vk::f10);
    EXPECT_EQ(api.scan_code_to_vk(0x43), vk::f9) << "the calling thread keeps its own layout";
    // Thread 0 means the calling thread, which still has the US layout. An unknown thread id gives
    // layout 0.
    EXPECT_EQ(api.keyboard_layout(0), SimKeyboardLayout::kUsId);
    EXPECT_EQ(api.keyboard_layout(12345), 0u);

    input.set_foreground_window(false);
    EXPECT_EQ(api.foreground_window(), 0u);
    // Once the window is gone, even its former handle no longer leads to a thread.
    EXPECT_EQ(api.window_thread_id(SimInput::kForegroundWindow), 0u);

    // The mapping has no way to return an error, so an armed failure looks like an unmapped key:
    // 0. It is used up by one call, and the next gives F9 again.
    machine->faults().fail_next(SimInput::kMapScanCode, errors::kInvalidParameter);
    EXPECT_EQ(api.scan_code_to_vk(0x43), 0u);
    EXPECT_EQ(api.scan_code_to_vk(0x43), vk::f9);
}

TEST_F(SimInputTest, KeysReachTheApplicationAndTheKeyState) {
    EXPECT_EQ(input.press_key(kF9), HookVerdict::Pass);
    EXPECT_EQ(api.async_key_state(vk::f9), key_state_down);
    input.press_key(kF9);  // auto-repeat
    // One release clears the key, however many repeated presses came before it.
    input.release_key(kF9);
    EXPECT_EQ(api.async_key_state(vk::f9), 0);

    // The option marks the press as injected, which shows up later in the flags of the fourth
    // received event.
    input.press_key(kRightCtrl, SimKeyOptions{true});
    // The general Control key reads as down when either side is held, while the left and right
    // keys keep their own state.
    EXPECT_EQ(api.async_key_state(vk::control), key_state_down);
    EXPECT_EQ(api.async_key_state(vk::right_control), key_state_down);
    EXPECT_EQ(api.async_key_state(vk::left_control), 0);
    input.release_key(kRightCtrl);
    EXPECT_EQ(api.async_key_state(vk::control), 0);

    // Alt is held around the first F10 press and not around the second, so the two presses can be
    // compared.
    input.press_key(kLeftAlt);
    input.press_key(kF10);
    input.release_key(kF10);
    input.release_key(kLeftAlt);
    input.press_key(kF10);

    const auto keys = input.received_keys();
    // Events 0 to 2 are F9 down, repeat and up; 3 and 4 are Right Ctrl; 5 to 8 are Alt down, F10
    // down, F10 up and Alt up; 9 is F10 alone.
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_EQ(keys[0].message, input_message::key_down);
    EXPECT_EQ(keys[0].vk_code, vk::f9);
    EXPECT_EQ(keys[0].scan_code, 0x43u);
    EXPECT_EQ(keys[1].message, input_message::key_down) << "a repeat is another press";
    EXPECT_EQ(keys[2].message, input_message::key_up);
    EXPECT_EQ(keys[2].flags, key_flag::up);
    EXPECT_EQ(keys[3].vk_code, vk::right_control);
    // The application gets 0x11D in two parts: the scan code 0x1D and the extended flag.
    EXPECT_EQ(keys[3].scan_code, 0x1Du);
    EXPECT_EQ(keys[3].flags, key_flag::extended | key_flag::injected);
    EXPECT_EQ(keys[5].message, input_message::sys_key_down) << "Alt";
    EXPECT_EQ(keys[6].message, input_message::sys_key_down) << "F10 with Alt";
    EXPECT_EQ(keys[6].flags, key_flag::alt_down);
    // By the time Alt's release is delivered Alt no longer counts as held, so it arrives as an
    // ordinary key up.
    EXPECT_EQ(keys[8].message, input_message::key_up) << "Alt's own release";
    EXPECT_EQ(keys[9].message, input_message::sys_key_down) << "F10 alone is a system key";
}

TEST_F(SimInputTest, NumLockDecidesTheKeypadsVirtualKeys) {
    // Num Lock starts off, so the keypad's 7 acts as Home.
    input.press_key(kNumpad7);
    input.release_key(kNumpad7);
    EXPECT_FALSE(input.num_lock());
    input.press_key(kNumLock);
    input.press_key(kNumLock);  // a repeat does not toggle again
    // Only a press that follows a release toggles Num Lock. Down, down, up therefore turns it on
    // once.
    input.release_key(kNumLock);
    EXPECT_TRUE(input.num_lock());
    input.press_key(kNumpad7);
    // With Num Lock on, the same key has become the digit 7, so Home is not down even though the
    // key is held.
    EXPECT_EQ(api.async_key_state(vk::home), 0);
    input.release_key(kNumpad7);
    // The separate Home key is Home whatever Num Lock says. The extended flag is what tells it
    // from the keypad's Home.
    input.press_key(kHome);
    EXPECT_EQ(api.async_key_state(vk::home), key_state_down);
    input.release_key(kHome);
    input.press_key(kPause);

    const auto keys = input.received_keys();
    // Two events for Numpad7, three for Num Lock, two for Numpad7 again, two for Home and one for
    // Pause.
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_EQ(keys[0].vk_code, vk::home) << "Numpad7 without Num Lock";
    EXPECT_EQ(keys[0].flags, 0u);
    EXPECT_EQ(keys[2].vk_code, vk::num_lock);
    // Num Lock and Pause both have 0x45 as their low byte. Num Lock is sent as 0x145, so it
    // arrives as 0x45 with the extended flag.
    EXPECT_EQ(keys[2].scan_code, 0x45u);
    EXPECT_EQ(keys[2].flags, key_flag::extended);
    EXPECT_EQ(keys[5].vk_code, 0x67u) << "Numpad7 with Num Lock";
    EXPECT_EQ(keys[7].vk_code, vk::home);
    EXPECT_EQ(keys[7].flags, key_flag::extended);
    EXPECT_EQ(keys[9].vk_code, 0x13u) << "Pause";
}

TEST_F(SimInputTest, MouseButtons) {
    input.press_button(SimButton::X2);
    EXPECT_EQ(api.async_key_state(vk::x_button_2), key_state_down);
    input.release_button(SimButton::X2);
    input.press_button(SimButton::Middle, SimKeyOptions{true});
    EXPECT_EQ(api.async_key_state(vk::middle_button), key_state_down);
    const auto received = input.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_FALSE(received[0].keyboard);
    EXPECT_EQ(received[0].mouse.message, input_message::x_button_down);
    // Both X buttons share one message, and the upper 16 bits of mouse_data say which of them it
    // was.
    EXPECT_EQ(received[0].mouse.mouse_data >> 16, x_button_2);
    EXPECT_EQ(received[1].mouse.message, input_message::x_button_up);
    EXPECT_EQ(received[2].mouse.message, input_message::middle_button_down);
    EXPECT_EQ(received[2].mouse.flags, mouse_flag_injected);
}

// Hook procedures keep what they need in their thread's storage; so do these.
thread_local std::vector<std::string>* t_log = nullptr;
// HookThread sets the log, name and verdict on its own thread before it installs the hook. The log
// pointer is null on other threads, so the hook may only be called on a thread prepared this way.
thread_local const char* t_name = "";
thread_local HookVerdict t_verdict = HookVerdict::Pass;
thread_local std::thread::id t_seen_on;

// A hook procedure gets only the event, so it finds its log and verdict in thread-local storage.
// It also notes the thread it runs on, so that a test can check it was called on the installing
// thread.
HookVerdict logging_hook(const KeyboardHookEvent& event) {
    t_log->push_back(std::string(t_name) + (event.message == input_message::key_up ? " up" : " down"));
    t_seen_on = std::this_thread::get_id();
    return t_verdict;
}

// A thread that installs a keyboard hook and runs its message loop until told to quit.
struct HookThread {
    // The thread captures this object and the log by reference, so both must stay in place until
    // it is joined. It is started in the constructor's body, when id and seen_on already exist,
    // because the thread writes to them.
    HookThread(Input& api, const char* name, HookVerdict verdict, std::vector<std::string>& log) {
        thread = std::thread([&api, name, verdict, &log, this] {
            t_log = &log;
            t_name = name;
            t_verdict = verdict;
            auto hook = api.install_keyboard_hook(logging_hook, api.module_handle());
            id = std::this_thread::get_id();
            // Blocks here, and the hook is called on this thread, until quit_message_loops ends
            // the loop.
            api.message_loop();
            // The hook is removed by the thread that installed it; a failed installation leaves
            // nothing to remove.
            if (hook) (void)api.remove_hook(*hook);
            // The thread-local value ends with the thread, so it is copied to the object while the
            // thread still runs.
            seen_on = t_seen_on;
        });
    }
    std::thread thread;
    // Both ids are written by the thread without a lock, so they may be read only after it is
    // joined.
    std::thread::id id;
    std::thread::id seen_on;
};

TEST_F(SimInputTest, HooksRunNewestFirstOnTheirOwnThreads) {
    // Each thread writes to its own log, so the logs need no lock.
    std::vector<std::string> log_a, log_b;
    HookThread older(api, "older", HookVerdict::Pass, log_a);
    // Waiting for the first hook before starting the second thread fixes the order of
    // installation. Otherwise either hook could be the newest.
    ASSERT_TRUE(input.await_hook_count(1));
    HookThread newer(api, "newer", HookVerdict::Pass, log_b);
    ASSERT_TRUE(input.await_hook_count(2));

    EXPECT_EQ(input.press_key(kF9), HookVerdict::Pass);
    EXPECT_EQ(input.release_key(kF9), HookVerdict::Pass);
    // The loops must be told to quit before the joins, or the joins would wait forever. After the
    // joins the logs and ids can be read.
    input.quit_message_loops();
    older.thread.join();
    newer.thread.join();
    EXPECT_EQ(log_a, (std::vector<std::string>{"older down", "older up"}));
    EXPECT_EQ(log_b, (std::vector<std::string>{"newer down", "newer up"}));
    EXPECT_EQ(older.seen_on, older.id);
    EXPECT_EQ(newer.seen_on, newer.id);
    // Both threads removed their own hook on the way out.
    EXPECT_EQ(input.hook_count(), 0u);
    EXPECT_EQ(input.received_keys().size(), 2u);
}

TEST_F(SimInputTest, ASwallowedEventStopsTheChainAndReachesNoOne) {
    std::vector<std::string> log_a, log_b;
    HookThread older(api, "older", HookVerdict::Pass, log_a);
    ASSERT_TRUE(input.await_hook_count(1));
    HookThread newer(api, "newer", HookVerdict::Swallow, log_b);
    ASSERT_TRUE(input.await_hook_count(2));

    // The newest hook is asked first and its Swallow is final. The key state, the application and
    // the older hook are all left untouched.
    EXPECT_EQ(input.press_key(kF9), HookVerdict::Swallow);
    EXPECT_EQ(api.async_key_state(vk::f9), 0);
    EXPECT_TRUE(input.received().empty());
    input.quit_message_loops();
    older.thread.join();
    newer.thread.join();
    EXPECT_TRUE(log_a.empty()) << "the older hook never saw it";
    EXPECT_EQ(log_b, (std::vector<std::string>{"newer down"}));

    // With the loops gone and the hooks removed, keys go straight through.
    EXPECT_EQ(input.press_key(kF9), HookVerdict::Pass);
}

TEST_F(SimInputTest, HookInstallationFailsWithTheArmedError) {
    // Each fault waits under its own key, so they can be armed together and called in another
    // order.
    machine->faults().fail_next(SimInput::kInstallKeyboardHook, errors::kAccessDenied);
    machine->faults().fail_next(SimInput::kInstallMouseHook, errors::kNotEnoughMemory);
    machine->faults().fail_next(SimInput::kModuleHandle, errors::kModNotFound);
    // A module handle has no room for an error, so the failure shows as 0; the second call gives
    // the real handle.
    EXPECT_EQ(api.module_handle(), 0u);
    EXPECT_EQ(api.module_handle(), SimInput::kModule);
    auto keyboard = api.install_keyboard_hook(logging_hook, 0);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error().code, errors::kAccessDenied);
    auto mouse = api.install_mouse_hook([](const MouseHookEvent&) { return HookVerdict::Pass; }, 0);
    ASSERT_FALSE(mouse);
    EXPECT_EQ(mouse.error().text(), describe_system_error(errors::kNotEnoughMemory).text());
    EXPECT_EQ(input.hook_count(), 0u);
}

TEST_F(SimInputTest, HotkeysAreHeldOncePerCombination) {
    using namespace hotkey_modifier;
    // Takes the combination as another program would, without using one of the ids registered
    // below.
    input.hold_hotkey_elsewhere(control | shift, vk::f9);
    // The no_repeat flag is not part of the combination, so this still clashes with the one held
    // elsewhere.
    auto taken = api.register_hotkey(7, control | shift | no_repeat, vk::f9);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, errors::kHotkeyAlreadyRegistered);
    // The Win32 code 1409 is 0x581; placed in the low half of 0x80070000 it gives 0x80070581.
    EXPECT_EQ(taken.error().hresult(), 0x80070581u);

    // Id 7 is still free because its first registration failed, and Control alone is a different
    // combination from Control with Shift.
    ASSERT_TRUE(api.register_hotkey(7, control, vk::f9));
    EXPECT_EQ(api.register_hotkey(8, control, vk::f9).error().code, errors::kHotkeyAlreadyRegistered);
    // The count includes the hotkey held elsewhere: that one and id 7 make two. After id 7 is
    // released, one remains.
    EXPECT_EQ(input.registered_hotkeys().size(), 2u);
    ASSERT_TRUE(api.unregister_hotkey(7));
    EXPECT_EQ(api.unregister_hotkey(7).error().code, errors::kHotkeyNotRegistered);
    EXPECT_EQ(input.registered_hotkeys().size(), 1u);

    // Even a fault armed with code 0 is a failure. The caller gets an error whose code is 0, and
    // nothing is registered.
    machine->faults().fail_next(SimInput::kRegisterHotkey, 0);
    auto silent = api.register_hotkey(9, alt, 'K');
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().code, 0u);
    EXPECT_EQ(input.registered_hotkeys().size(), 1u);
}

}  // namespace
}  // namespace ostrelle::platform::sim
