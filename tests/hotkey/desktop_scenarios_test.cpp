// The shortcut on the simulated desktop with its real threads: "hotkey-hook" with both hooks,
// "hotkey-keyboard-poller" and, where actions matter, "hotkey-controller". Keys are pressed by the
// desktop; what the threads sent is read from the command channel (which shows who reported what)
// or, for the whole runtime, from the action channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "hotkey/hook/keyboard_poller.h"
#include "hotkey/printers.h"
#include "hotkey/runtime/hotkey_backend.h"
#include "hotkey/runtime/hotkey_runtime.h"
#include "hotkey/sim_desktop.h"
#include "logging/log.h"
#include "platform/os.h"
#include "platform/sim/win_errors.h"
#include "platform/thread.h"

namespace ostrelle::hotkey {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::HookVerdict;
using platform::sim::SimButton;
using platform::sim::SimInput;
using platform::sim::SimThreads;

// A manual clock that watches the poller's waits, so that a test knows when the poller has done
// everything it had to: it waits, with no ring of its wake pending and no deadline due. The poller
// either sleeps one poll interval (the test moves time on for its next look) or rests until its
// wake rings (the desktop's hook, a publish, a change of capture).
class PollerClock final : public base::Clock {
public:
    base::TimePoint now() const override { return manual.now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::TimePoint deadline,
                    const std::function<bool()>& ready) override {
        // The poller is recognized by its thread name alone. If that name changes, its waits are
        // no longer counted and settle() gives up after its time limit.
        if (platform::current_thread_name() != "hotkey-keyboard-poller") {
            return manual.wait_until(lock, cv, deadline, ready);
        }
        {
            // The sleep is recorded before the real wait begins, so a test may see waiting_ set
            // slightly early. That does no harm, because settled() also looks at the bell and the
            // deadline.
            std::lock_guard<std::mutex> g(mutex_);
            ++poller_sleeps_;
            waiting_ = true;
            deadline_ = deadline;
            slept_.notify_all();
        }
        // Taking the ring and leaving the wait are one step for settled().
        const auto woken = [&] {
            // ready() may take the ring. If waiting_ were cleared in a separate step, a test could
            // look in between, find no ring pending and the poller still marked as waiting, and go
            // on while the poller has work to do.
            std::lock_guard<std::mutex> g(mutex_);
            if (!ready()) return false;
            waiting_ = false;
            return true;
        };
        const bool result = manual.wait_until(lock, cv, deadline, woken);
        // This covers the wait that ended by its deadline, where the predicate returned false and
        // left waiting_ set.
        std::lock_guard<std::mutex> g(mutex_);
        waiting_ = false;
        return result;
    }

    // The bell is handed over before the threads start, so that every wait of the poller is judged
    // with its pending rings in view.
    void watch(std::shared_ptr<platform::Doorbell> wake) {
        std::lock_guard<std::mutex> g(mutex_);
        wake_ = std::move(wake);
    }

    // Waits (in real time) until the poller has gone to sleep `count` times and has settled, or
    // `gone` says it ended.
    bool await_poller_settled(std::uint64_t count, const std::function<bool()>& gone) {
        // The count guards against an old sleep being taken for a new one: a caller that has just
        // moved time on asks for one sleep more than it saw before.
        std::unique_lock<std::mutex> lock(mutex_);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (poller_sleeps_ < count || !settled()) {
            if (gone()) return false;
            // Neither the bell nor a change of manual time notifies slept_, so the conditions are
            // looked at again every millisecond. This also lets `gone` be noticed, and ten seconds
            // of real time bound the whole wait.
            if (slept_.wait_until(lock, std::min(give_up, std::chrono::steady_clock::now() + 1ms)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= give_up) {
                return false;
            }
        }
        return true;
    }
    std::uint64_t poller_sleeps() {
        std::lock_guard<std::mutex> g(mutex_);
        return poller_sleeps_;
    }
    // The poller sleeps until a deadline, rather than resting until its wake rings.
    bool poller_sleeps_until_a_deadline() {
        // A rest without a deadline is passed to the clock as TimePoint::max(), so any other value
        // means that the poller is in its polling rhythm.
        std::lock_guard<std::mutex> g(mutex_);
        return deadline_ != base::TimePoint::max();
    }

    base::ManualClock manual;

private:
    // A deadline that is no longer in the future means the poller is about to wake although it is
    // still marked as waiting. Without that check a test could read its results right after
    // advancing the clock, before the poller has looked at the keys.
    bool settled() const {  // with mutex_ held
        return waiting_ && (wake_ == nullptr || !wake_->rung()) && deadline_ > manual.now();
    }

    std::mutex mutex_;
    std::condition_variable slept_;
    // Counts the waits entered, including one that returns at once because the bell had already
    // rung.
    std::uint64_t poller_sleeps_ = 0;
    bool waiting_ = false;
    base::TimePoint deadline_ = base::TimePoint::max();
    std::shared_ptr<platform::Doorbell> wake_;
};

// The release delay and the sound stay at their defaults. The push-to-talk tests rely on this when
// they advance the clock by 150 ms.
HotkeySettings desktop_settings(HotkeyBinding b, HotkeyMode mode = HotkeyMode::ToggleMute, bool suppress = false) {
    HotkeySettings s;
    s.enabled = true;
    s.mode = mode;
    s.binding = std::move(b);
    s.suppress_input = suppress;
    return s;
}

// Gives an event as short text: "+F9/cs" is a press of F9 with Ctrl and Shift, "-x1/" a release of
// X1 with modifiers sampled and none held. Without the slash the event carried no modifiers at
// all, which is how a key reported by the hook differs from one reported by the poller. Meta is
// not shown.
std::string describe(const HotkeyRuntimeCommand& c) {
    const auto* input = std::get_if<HotkeyRuntimeCommand::Input>(&c.value);
    if (input == nullptr) return "(command)";
    const HotkeyInputEvent& e = input->event;
    std::string text = e.released ? "-" : "+";
    if (const auto* key = std::get_if<KeyboardTrigger>(&e.trigger)) {
        text += key->code;
    } else {
        text += std::string(name(std::get<MouseTrigger>(e.trigger).button));
    }
    if (e.modifiers) {
        text += "/";
        if (e.modifiers->ctrl) text += "c";
        if (e.modifiers->shift) text += "s";
        if (e.modifiers->alt) text += "a";
    }
    return text;
}

std::vector<std::string> describe(const std::vector<HotkeyRuntimeCommand>& commands) {
    std::vector<std::string> texts;
    for (const auto& c : commands) texts.push_back(describe(c));
    return texts;
}

using Texts = std::vector<std::string>;

// The threads never end by themselves; this ends them the only ways they end: the hook thread when
// its message loop quits, the controller when nobody receives its actions or no sender is left,
// the poller when a send fails. `commands`: the test's own command channel, if it has one.
void end_hotkey_threads(platform::sim::SimMachine& machine, PollerClock& clock,
                        std::shared_ptr<WindowsHotkeyBackend>& backend,
                        std::optional<base::Receiver<HotkeyRuntimeCommand>>& commands) {
    SimInput& input = machine.input();
    SimThreads& threads = machine.threads();
    input.quit_message_loops();
    HotkeySettings f24;
    f24.enabled = true;
    f24.binding = HotkeyBinding{KeyboardTrigger{"F24"}, {}};
    // With the test's own channel, dropping the receiver makes the poller's next send fail. For it
    // to send anything, capture must be off, since the poller pauses during capture, a keyboard
    // shortcut must be bound, and a resting poller must be woken to see the new binding.
    if (commands) {
        commands.reset();
        backend->shared().capture_active->store(false);
        publish_hotkey_binding(backend->shared(), f24);
        wake_keyboard_poller(backend->shared());
    } else {
        (void)backend->apply_settings(f24);
    }
    // The pointer is taken by reference so that the caller's own share of the backend goes as
    // well, and with it a sender that could keep the controller waiting.
    backend.reset();
    // A modifier that a test left pressed would turn F24 into another shortcut, and the poller
    // would have nothing to report.
    for (const char* modifier : {"ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight"}) {
        input.release_key(key(modifier));
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Each round presses and releases F24 and moves time on after each change, so a polling poller
    // sees both and tries to send. The short real sleeps let the threads run in between.
    while (threads.running() > 0 && std::chrono::steady_clock::now() < give_up) {
        input.press_key(key("F24"));
        clock.manual.advance(kPollInterval);
        std::this_thread::sleep_for(1ms);
        input.release_key(key("F24"));
        clock.manual.advance(kPollInterval);
        std::this_thread::sleep_for(1ms);
    }
    // Threads still running would go on using the clock and the machine while the fixture destroys
    // them, so the process ends here instead of continuing with the next test.
    if (threads.running() > 0) {
        ADD_FAILURE() << "the hotkey threads did not end";
        std::abort();
    }
}

// The members build on one another: the machine runs on the clock, and the backend uses the
// machine's platform. They are destroyed in reverse order, so the clock must stay first. A test
// starts either the backend alone and reads `commands`, or the whole runtime and reads `actions`.
class HotkeyDesktop : public ::testing::Test {
protected:
    PollerClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = make_machine(clock);
    SimInput& input = machine->input();
    SimThreads& threads = machine->threads();
    std::shared_ptr<WindowsHotkeyBackend> backend = std::make_shared<WindowsHotkeyBackend>(machine->platform());
    std::optional<base::Receiver<HotkeyRuntimeCommand>> commands;  // backend alone
    std::optional<base::Receiver<HotkeyAction>> actions;            // whole runtime

    // The backend with the test in the controller's place.
    void start_backend(const HotkeySettings& s, std::size_t hooks = 2) {
        // The channel is unbounded so that hooks and poller never block on a test that reads their
        // commands later. `hooks` is how many hooks must be in place before input begins; it is 0
        // for a test in which both installations fail.
        auto [tx, rx] = base::unbounded<HotkeyRuntimeCommand>();
        commands = std::move(rx);
        clock.watch(backend->shared().poller_wake);
        ASSERT_TRUE(backend->start(std::move(tx), s));
        ASSERT_TRUE(input.await_hook_count(hooks));
        ASSERT_TRUE(settle());
    }

    // The controller receives the commands here, so a test sees the resulting actions and not
    // which thread reported a key.
    void start_runtime(const HotkeySettings& s) {
        clock.watch(backend->shared().poller_wake);
        auto runtime = start_hotkey_runtime(machine->platform(), s, backend);
        ASSERT_TRUE(runtime) << runtime.error().chain();
        actions = std::move(runtime->actions);
        ASSERT_TRUE(input.await_hook_count(2));
        ASSERT_TRUE(settle());
    }

    // The poller has done what it was woken for and waits again.
    bool settle() { return clock.await_poller_settled(1, [] { return false; }); }

    // One poll interval: a polling poller wakes, looks at the keys as they are now, reports, and
    // sleeps; a resting one has nothing to look at (every change it must see wakes it).
    void poll() {
        ASSERT_TRUE(settle()) << "the poller stopped";
        if (!clock.poller_sleeps_until_a_deadline()) return;
        // The count is read before time moves on. Read afterwards it might already include the new
        // sleep, and the wait below would ask for one that never comes.
        const std::uint64_t slept = clock.poller_sleeps();
        clock.manual.advance(kPollInterval);
        ASSERT_TRUE(clock.await_poller_settled(slept + 1, [] { return false; })) << "the poller stopped";
    }

    // Everything sent so far. The hooks report before the desktop's call returns.
    Texts drained() {
        std::vector<HotkeyRuntimeCommand> all;
        while (auto c = commands->try_recv()) all.push_back(std::move(*c));
        return describe(all);
    }
    // The same once the poller has had a look at the present state.
    Texts reports() {
        poll();
        return drained();
    }

    std::optional<HotkeyAction> next_action() {
        // Actions are awaited in real time, because the manual clock stands still unless a test
        // moves it.
        auto a = actions->recv_for(base::steady_clock(), 10s);
        if (!a) return std::nullopt;
        return *a;
    }
    // Nothing arrives for a while after the poller's next look.
    bool no_action_pending() {
        poll();
        // The wait must end by timeout. Any other error would mean that the channel is of no more
        // use, which is not the same as silence.
        return actions->recv_for(base::steady_clock(), 50ms).error() == base::RecvError::TimedOut;
    }

    // Returns the verdict on the press; tests that care about the release send the two separately.
    HookVerdict tap(std::string_view code) {
        const HookVerdict down = input.press_key(key(code));
        input.release_key(key(code));
        return down;
    }

    void TearDown() override {
        // With the action receiver gone, the controller ends as soon as it tries to send its next
        // action, which the F24 presses bring about.
        actions.reset();
        end_hotkey_threads(*machine, clock, backend, commands);
    }
};

TEST_F(HotkeyDesktop, AKeyboardShortcutIsReportedByThePollerAloneAndStillReachesTheApplication) {
    start_backend(desktop_settings(binding("F9", kCtrlShift)));
    EXPECT_EQ(threads.running("hotkey-keyboard-poller"), 1u);
    EXPECT_EQ(threads.running("hotkey-hook"), 1u);
    input.press_key(key("ControlLeft"));
    input.press_key(key("ShiftLeft"));
    EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Pass);
    EXPECT_EQ(reports(), Texts{"+F9/cs"}) << "the hook reports nothing outside capture";
    // A second press without a release is auto-repeat. The poller compares key states, finds F9
    // still down and reports nothing.
    input.press_key(key("F9"));
    EXPECT_EQ(reports(), Texts{});
    input.release_key(key("F9"));
    EXPECT_EQ(reports(), Texts{"-F9/cs"});
    input.release_key(key("ShiftLeft"));
    input.release_key(key("ControlLeft"));
    EXPECT_EQ(reports(), Texts{});

    const auto keys = input.received_keys();
    const auto f9 = std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.vk_code == platform::vk::f9; });
    EXPECT_EQ(f9, 3) << "the application got F9, its repeat and its release";
}

// At rest the poller waits for the hook instead of looking every 5 ms: ten seconds with other typing
// wake it not once, and a press of the shortcut still gets through.
TEST_F(HotkeyDesktop, AtRestThePollerWakesOnlyForTheBoundKey) {
    start_backend(desktop_settings(binding("F9", kCtrl)));
    // Moves time on in poll intervals, waiting for each look of a poller that had one due.
    const auto pass_seconds = [&](int seconds) {
        // At 5 ms per poll interval, 200 steps make one second.
        for (int i = 0; i < seconds * 200; ++i) {
            const std::uint64_t slept = clock.poller_sleeps();
            // Whether a look is due has to be read before the clock moves, since the poller may
            // wake and set another deadline right afterwards.
            const bool due = clock.poller_sleeps_until_a_deadline();
            clock.manual.advance(kPollInterval);
            if (due) {
                ASSERT_TRUE(clock.await_poller_settled(slept + 1, [] { return false; }));
            }
        }
    };
    const std::uint64_t sleeps = clock.poller_sleeps();
    const std::uint64_t lookups = input.foreground_lookups();
    pass_seconds(5);
    tap("KeyA");
    // Ctrl is part of the shortcut, yet tapping it alone must not wake the poller; the press of F9
    // does that.
    tap("ControlLeft");
    ASSERT_TRUE(settle());
    pass_seconds(5);
    EXPECT_EQ(clock.poller_sleeps() - sleeps, 0u) << "wake-ups at rest";
    EXPECT_EQ(input.foreground_lookups(), lookups);

    input.press_key(key("ControlLeft"));
    input.press_key(key("F9"));
    EXPECT_EQ(reports(), Texts{"+F9/c"});
    input.release_key(key("F9"));
    EXPECT_EQ(reports(), Texts{"-F9/c"});
    input.release_key(key("ControlLeft"));
    poll();
    EXPECT_FALSE(clock.poller_sleeps_until_a_deadline()) << "at rest again";
}

TEST_F(HotkeyDesktop, TheWholeRuntimeTogglesWithCtrlShiftF9) {
    start_runtime(desktop_settings(binding("F9", kCtrlShift)));
    // The binding asks for Ctrl without naming a side, so the right-hand key has to satisfy it as
    // well.
    input.press_key(key("ControlRight"));
    input.press_key(key("ShiftLeft"));
    input.press_key(key("F9"));
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::toggle_muted());
    input.release_key(key("F9"));
    EXPECT_TRUE(no_action_pending());
    input.press_key(key("F9"));
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::toggle_muted());
}

TEST_F(HotkeyDesktop, SuppressionSwallowsTheBoundKeyOnly) {
    start_backend(desktop_settings(binding("F9"), HotkeyMode::ToggleMute, true));
    EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Swallow);
    EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Swallow) << "auto-repeat";
    EXPECT_EQ(tap("KeyA"), HookVerdict::Pass) << "other keys pass while it is held";
    EXPECT_EQ(input.release_key(key("F9")), HookVerdict::Swallow);

    input.press_key(key("ControlLeft"));
    // Modifiers must match exactly. An extra Ctrl makes this a different shortcut, so both its
    // press and its release go through, and these are the two F9 events counted at the end.
    EXPECT_EQ(tap("F9"), HookVerdict::Pass) << "Ctrl+F9 is another shortcut";
    input.release_key(key("ControlLeft"));

    const auto keys = input.received_keys();
    const auto f9 = std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.vk_code == platform::vk::f9; });
    EXPECT_EQ(f9, 2) << "only the Ctrl+F9 press and its release reached the application";
}

TEST_F(HotkeyDesktop, SuppressionMatchesEitherControlKey) {
    start_backend(desktop_settings(binding("F9", kCtrl), HotkeyMode::ToggleMute, true));
    // Both keys must count as the same modifier for the hook's decision, not just for the poller's
    // report.
    for (const char* control : {"ControlLeft", "ControlRight"}) {
        input.press_key(key(control));
        EXPECT_EQ(tap("F9"), HookVerdict::Swallow) << control;
        input.release_key(key(control));
    }
    EXPECT_EQ(tap("F9"), HookVerdict::Pass) << "without Ctrl";
    // An injected key counts like a physical one.
    input.press_key(key("ControlLeft"), {true});
    EXPECT_EQ(input.press_key(key("F9"), {true}), HookVerdict::Swallow);
    EXPECT_EQ(input.release_key(key("F9"), {true}), HookVerdict::Swallow);
}

// The swallowed key never reaches the key state, so the poller learns of it from the hook's mark.
TEST_F(HotkeyDesktop, ASwallowedShortcutStillToggles) {
    start_runtime(desktop_settings(binding("F9"), HotkeyMode::ToggleMute, true));
    EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Swallow);
    // The system's key state shows F9 as up although it is held, so the toggle that follows cannot
    // come from looking at that state.
    EXPECT_EQ(machine->platform().input.async_key_state(platform::vk::f9), 0);
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::toggle_muted());
    // F9 has not been released yet, so this is a repeat. Neither it nor the release may toggle
    // again; the fresh press further down does.
    input.press_key(key("F9"));
    EXPECT_EQ(input.release_key(key("F9")), HookVerdict::Swallow);
    EXPECT_TRUE(no_action_pending());
    input.press_key(key("F9"));
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::toggle_muted());
    input.release_key(key("F9"));
    EXPECT_TRUE(input.received_keys().empty());
}

TEST_F(HotkeyDesktop, ASwallowedShortcutDoesPushToTalk) {
    start_runtime(desktop_settings(binding("F9", kCtrl), HotkeyMode::PushToTalk, true));
    input.press_key(key("ControlLeft"));
    EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Swallow);
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::set_muted(false, HotkeyMode::PushToTalk));
    // The release is swallowed too, so its end has to reach the poller by the hook's mark, just as
    // the press did.
    EXPECT_EQ(input.release_key(key("F9")), HookVerdict::Swallow);
    poll();
    // The poller, and the controller until the release delay is over.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (clock.manual.waiter_count() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    // Both threads must be waiting by now. If time moved first, the controller could set its 150
    // ms from the later time and the mute would never come due.
    clock.manual.advance(150ms);
    EXPECT_EQ(next_action(), HotkeyAction::set_muted(true, HotkeyMode::PushToTalk));
}

// Ctrl down, F9 down (passed: F9 alone is bound), Ctrl up, F9 repeat, F9 up. The repeat and the
// release must reach the application: a swallowed release would leave F9 down for the system, so
// push-to-talk would never mute again and every tap of Ctrl alone would toggle.
TEST_F(HotkeyDesktop, APassedPressOfTheSuppressedKeyEndsForTheApplicationAndTheShortcut) {
    // Toggle mode has no action on release, so on_release is empty there and the wait for the
    // release delay is skipped.
    struct Case {
        HotkeyMode mode;
        HotkeyAction on_press;
        std::optional<HotkeyAction> on_release;
    };
    const Case cases[] = {
        {HotkeyMode::ToggleMute, HotkeyAction::toggle_muted(), std::nullopt},
        {HotkeyMode::PushToTalk, HotkeyAction::set_muted(false, HotkeyMode::PushToTalk),
         HotkeyAction::set_muted(true, HotkeyMode::PushToTalk)},
    };
    start_runtime(desktop_settings(binding("F9"), HotkeyMode::ToggleMute, true));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.mode)));
        // The runtime keeps running and just its settings change, so the second case also checks
        // that nothing held or remembered from the first one leaks into it.
        ASSERT_TRUE(backend->apply_settings(desktop_settings(binding("F9"), c.mode, true)));
        // Starting each case with an empty list makes the count of three F9 events at the end
        // belong to that case alone.
        input.clear_received();
        input.press_key(key("ControlLeft"));
        EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Pass);
        poll();
        // Letting go of Ctrl while F9 stays down makes the held keys match the binding, so the
        // action comes on this release and not on a key press.
        input.release_key(key("ControlLeft"));
        poll();
        EXPECT_EQ(next_action(), c.on_press) << "F9 alone is held now";
        EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Pass) << "a repeat, not a fresh press";
        EXPECT_EQ(input.release_key(key("F9")), HookVerdict::Pass);
        EXPECT_EQ(machine->platform().input.async_key_state(platform::vk::f9), 0);
        poll();
        if (c.on_release) {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (clock.manual.waiter_count() < 2 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
            clock.manual.advance(150ms);
            EXPECT_EQ(next_action(), *c.on_release);
        }
        // Were F9 still considered down, the release of Ctrl in each tap would match the shortcut
        // again. Three taps show that it does not happen later either.
        for (int tap_of_ctrl = 0; tap_of_ctrl < 3; ++tap_of_ctrl) {
            tap("ControlLeft");
            EXPECT_TRUE(no_action_pending()) << "Ctrl alone is no shortcut";
        }
        const auto keys = input.received_keys();
        const auto f9 = std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.vk_code == platform::vk::f9; });
        EXPECT_EQ(f9, 3) << "the application got F9, its repeat and its release";
    }
}

TEST_F(HotkeyDesktop, TheKeypadTwinOfTheBoundKeyIsNotTheShortcut) {
    start_backend(desktop_settings(binding("Home")));
    // With Num Lock off the keypad 7 acts as Home, which is what makes the two keys share a
    // virtual key. The poller must therefore tell them apart by more than that code.
    ASSERT_FALSE(input.num_lock());
    input.press_key(key("Numpad7"));
    EXPECT_EQ(machine->platform().input.async_key_state(platform::vk::home), platform::key_state_down)
        << "both keys give the same virtual key";
    EXPECT_EQ(reports(), Texts{});
    input.release_key(key("Numpad7"));
    EXPECT_EQ(reports(), Texts{});
    input.press_key(key("Home"));
    EXPECT_EQ(reports(), Texts{"+Home/"});
    input.release_key(key("Home"));
    EXPECT_EQ(reports(), Texts{"-Home/"});
}

TEST_F(HotkeyDesktop, SettingsAppliedWhileTheShortcutIsHeldGiveANewPress) {
    const HotkeySettings f9 = desktop_settings(binding("F9"));
    start_runtime(f9);
    input.press_key(key("F9"));
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::toggle_muted());
    // The settings are the same as before, yet applying them makes the poller forget the press it
    // has reported. F9 is still down, so it counts as pressed anew and toggles a second time
    // without a release.
    ASSERT_TRUE(apply_hotkey_settings(*backend, f9));
    poll();
    EXPECT_EQ(next_action(), HotkeyAction::toggle_muted());
    input.release_key(key("F9"));
    EXPECT_TRUE(no_action_pending());
}

TEST_F(HotkeyDesktop, AKeyWithoutAScanCodeIsNeverWatchedNorSwallowed) {
    start_backend(desktop_settings(binding("NumpadEqual"), HotkeyMode::ToggleMute, true));
    // The binding is published in a form that neither thread acts on: the armed bit is clear for
    // the poller and the suppression word is zero for the hook, even though the settings ask for
    // suppression.
    EXPECT_EQ(backend->shared().binding_word->load() & word::kArmed, 0u);
    EXPECT_EQ(backend->shared().suppression_word->load(), 0u);
    const std::uint64_t lookups = input.foreground_lookups();
    EXPECT_EQ(tap("Enter"), HookVerdict::Pass);
    EXPECT_EQ(reports(), Texts{});
    // An unchanged lookup count shows that the silence comes from the poller not looking, and not
    // from a look that found no match.
    EXPECT_EQ(input.foreground_lookups(), lookups) << "the poller does not look at the keys";
}

TEST_F(HotkeyDesktop, AMouseBindingIsReportedByTheHooksWithSampledModifiers) {
    start_backend(desktop_settings(HotkeyBinding{MouseTrigger{MouseButton::X1}, kCtrl}));
    input.press_key(key("ControlLeft"));
    EXPECT_EQ(input.press_button(SimButton::X1), HookVerdict::Pass);
    EXPECT_EQ(input.release_button(SimButton::X1), HookVerdict::Pass);
    input.release_key(key("ControlLeft"));
    input.press_button(SimButton::Left);
    // With a mouse binding the hooks forward keys as well. Key events come without modifiers,
    // while button events carry those held at that moment, so X1 shows "/c" both times. The left
    // button is not forwarded.
    EXPECT_EQ(reports(), (Texts{"+ControlLeft", "+x1/c", "-x1/c", "-ControlLeft"}));
}

TEST_F(HotkeyDesktop, AMouseBindingWithSuppressionSwallowsItsButtonOnly) {
    start_backend(
        desktop_settings(HotkeyBinding{MouseTrigger{MouseButton::X2}, kNoModifiers}, HotkeyMode::ToggleMute, true));
    EXPECT_EQ(input.press_button(SimButton::X2), HookVerdict::Swallow);
    EXPECT_EQ(tap("KeyB"), HookVerdict::Pass);
    // The release follows its press: what was swallowed going down is swallowed coming up, so the
    // application never sees half a click.
    EXPECT_EQ(input.release_button(SimButton::X2), HookVerdict::Swallow);
    EXPECT_EQ(input.press_button(SimButton::X1), HookVerdict::Pass);
    EXPECT_EQ(input.release_button(SimButton::X1), HookVerdict::Pass);
    input.press_key(key("ShiftLeft"));
    EXPECT_EQ(input.press_button(SimButton::X2), HookVerdict::Pass) << "Shift+X2 is another shortcut";
}

TEST_F(HotkeyDesktop, CaptureReportsEverythingAndSwallowsButtonsButNoKeyPress) {
    start_backend(desktop_settings(binding("F9"), HotkeyMode::ToggleMute, true));
    // The hook remembers this swallowed press, which decides about the release that arrives after
    // capture has started.
    EXPECT_EQ(input.press_key(key("F9")), HookVerdict::Swallow);  // swallowed before capture began
    EXPECT_EQ(reports(), Texts{"+F9/"});
    ASSERT_TRUE(backend->begin_capture());
    EXPECT_EQ(drained(), Texts{"(command)"});

    EXPECT_EQ(input.release_key(key("F9")), HookVerdict::Swallow) << "its release goes with it";
    EXPECT_EQ(tap("F9"), HookVerdict::Pass) << "no key press is swallowed while capturing";
    input.press_key(key("ShiftLeft"));
    EXPECT_EQ(tap("KeyM"), HookVerdict::Pass);
    // Capture takes the middle button away from the application although the binding is a key. The
    // left button further down still passes, so the mouse stays usable.
    EXPECT_EQ(input.press_button(SimButton::Middle), HookVerdict::Swallow);
    input.release_key(key("ShiftLeft"));
    EXPECT_EQ(input.release_button(SimButton::Middle), HookVerdict::Swallow);
    EXPECT_EQ(input.press_button(SimButton::Left), HookVerdict::Pass);
    const std::uint64_t lookups = input.foreground_lookups();
    // The middle button goes down with Shift and comes up without it, since modifiers are sampled
    // for each event. No entry for a key has a slash, so all of them came from the hook and none
    // from the poller.
    EXPECT_EQ(reports(), (Texts{"-F9", "+F9", "-F9", "+ShiftLeft", "+KeyM", "-KeyM", "+middle/s", "-ShiftLeft",
                                "-middle/"}))
        << "the hooks report everything";
    EXPECT_EQ(input.foreground_lookups(), lookups) << "the poller pauses";
}

TEST_F(HotkeyDesktop, CancellingCaptureFromAnotherThreadEndsItAtOnce) {
    start_backend(desktop_settings(binding("F9")));
    ASSERT_TRUE(backend->begin_capture());
    EXPECT_EQ(input.press_button(SimButton::X2), HookVerdict::Swallow);
    input.release_button(SimButton::X2);
    // The thread is joined before the next input, so the very next button press must already find
    // capture switched off.
    std::thread([this] { EXPECT_TRUE(backend->cancel_capture()); }).join();
    EXPECT_EQ(input.press_button(SimButton::X2), HookVerdict::Pass);
    input.release_button(SimButton::X2);
    input.press_key(key("F9"));
    // The slash in "+F9/" marks the poller's report. Had the hook still been forwarding, a plain
    // "+F9" would stand beside it.
    EXPECT_EQ(reports(), (Texts{"(command)", "+x2/", "-x2/", "(command)", "+F9/"}))
        << "the hooks are silent again and the poller is back";
}

// Waits (in real time) until the thread `tid` of this process sleeps: blocked on a lock or a full
// channel, as the test arranged.
bool await_sleeping(std::uint32_t tid) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself contain spaces or a closing one, so
        // the search runs from the end. The state letter comes two characters later: in "71
        // (worker) S" it is S, for sleeping. An empty or cut-off text fails the checks and is read
        // again.
        const auto name_end = text.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A begin whose command is still being sent (the controller's channel is full) and a cancel from
// another thread: the cancel waits for the whole begin, so the controller hears begin, then
// cancel, and capture ends off everywhere. Were the cancel's flag written at once, its command
// could reach the controller first and leave capture on there with the hooks silent.
TEST_F(HotkeyDesktop, ACancelWaitsForABeginStillSendingItsCommand) {
    // With room for a single command, one that nobody has read yet makes the next send block. The
    // test keeps its own sender so that it can fill the channel itself.
    auto [tx, rx] = base::bounded<HotkeyRuntimeCommand>(1);
    commands = std::move(rx);
    ASSERT_TRUE(backend->start(tx, desktop_settings(binding("F9"))));
    ASSERT_TRUE(input.await_hook_count(2));
    ASSERT_TRUE(tx.send(HotkeyRuntimeCommand::suspend()));  // the channel is full
    const auto& capturing = *backend->shared().capture_active;

    std::thread begin([this] { EXPECT_TRUE(backend->begin_capture()); });
    // The capture flag is set before the command is sent, so once it shows, the begin is on its
    // way into the full channel.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!capturing.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    std::atomic<std::uint32_t> cancel_tid{0};
    std::thread cancel([&] {
        cancel_tid = platform::os::current_thread_id();
        EXPECT_TRUE(backend->cancel_capture());
    });
    while (cancel_tid.load() == 0) std::this_thread::yield();
    // A sleeping thread has come as far as it can, which gives the check below its meaning: the
    // cancel had its chance to clear the flag and did not.
    EXPECT_TRUE(await_sleeping(cancel_tid.load()));
    EXPECT_TRUE(capturing.load()) << "the cancel has not taken effect halfway through the begin";

    std::vector<std::string> kinds;
    // Taking the first command out makes room for the begin to finish, which in turn lets the
    // cancel go ahead. The threads can therefore be joined after this loop, but not before it.
    for (int i = 0; i < 3; ++i) {
        auto c = commands->recv();
        if (!c) break;
        kinds.push_back(std::holds_alternative<HotkeyRuntimeCommand::BeginCapture>(c->value)    ? "begin"
                        : std::holds_alternative<HotkeyRuntimeCommand::CancelCapture>(c->value) ? "cancel"
                                                                                                 : "other");
    }
    begin.join();
    cancel.join();
    EXPECT_EQ(kinds, (Texts{"other", "begin", "cancel"}));
    EXPECT_FALSE(capturing.load());
}

TEST_F(HotkeyDesktop, WithoutHooksTheKeyboardShortcutStillWorks) {
    logging::LogCapture log;
    // Both installations are refused with different errors, so the log shows that the second was
    // still tried after the first had failed.
    machine->faults().fail_next(SimInput::kInstallKeyboardHook, platform::sim::errors::kAccessDenied);
    machine->faults().fail_next(SimInput::kInstallMouseHook, platform::sim::errors::kNotEnoughMemory);
    start_backend(desktop_settings(binding("F9", kCtrlShift)), 0);
    // With no hook installed the thread has nothing to serve and ends on its own, unlike in the
    // other tests.
    ASSERT_TRUE(threads.await_ended("hotkey-hook"));
    Texts lines;
    for (const auto& r : log.records()) {
        // Other parts log as well; keeping to this target makes the comparison of the complete
        // list possible.
        if (r.target != "ostrelle::hotkey::hook") continue;
        lines.push_back(std::string(logging::level_name(r.level)) + " " + r.message +
                        (r.find("error") ? ": " + r.find("error")->value : ""));
    }
    EXPECT_EQ(lines, (Texts{"ERROR Failed to install global keyboard hook: Access is denied. (os error 5)",
                            "ERROR Failed to install global mouse hook: " + platform::describe_system_error(8).text(),
                            "INFO Global input hooks removed"}));

    input.press_key(key("ControlLeft"));
    input.press_key(key("ShiftRight"));
    input.press_key(key("F9"));
    EXPECT_EQ(reports(), Texts{"+F9/cs"});
}

TEST_F(HotkeyDesktop, AfterTheEventForwarderIsGoneTheRuntimeIsUnavailable) {
    logging::LogCapture log;
    start_runtime(desktop_settings(binding("F9")));
    // The controller does not notice the missing receiver until it has an action to send, so the
    // press of F9 below is what ends it.
    actions.reset();
    input.press_key(key("F9"));
    poll();
    ASSERT_TRUE(threads.await_ended("hotkey-controller"));
    EXPECT_EQ(log.count(logging::Level::Error, "ostrelle::hotkey::runtime", "Hotkey action receiver disconnected"), 1u);

    auto begun = backend->begin_capture();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message(), "hotkey runtime is unavailable");
    // The command could not be delivered, so the flag must not stay set; otherwise the hooks would
    // go on swallowing buttons for a capture that nobody handles.
    EXPECT_FALSE(backend->shared().capture_active->load());
    EXPECT_EQ(backend->cancel_capture().error().message(), "hotkey runtime is unavailable");
    EXPECT_EQ(apply_hotkey_settings(*backend, desktop_settings(binding("F24"))).error().message(),
              "hotkey runtime is unavailable");
}

TEST_F(HotkeyDesktop, StartUpLogsTheSettingsAndFailsWhenAThreadCannotStart) {
    logging::LogCapture log;
    start_runtime(desktop_settings(binding("F9")));
    EXPECT_EQ(threads.running(), 3u);
    for (const char* name : {"hotkey-controller", "hotkey-keyboard-poller", "hotkey-hook"}) {
        EXPECT_EQ(threads.running(name), 1u) << name;
    }
    const auto records = log.records();
    const auto started = std::find_if(records.begin(), records.end(),
                                      [](const logging::Record& r) { return r.message == "Hotkey runtime started"; });
    ASSERT_NE(started, records.end());
    EXPECT_EQ(started->level, logging::Level::Info);
    ASSERT_NE(started->find("settings"), nullptr);
    EXPECT_NE(started->find("settings")->value.find("code: \"F9\""), std::string::npos);

    const struct {
        const char* thread;
        const char* error;
    } refusals[] = {
        {"hotkey-controller", "failed to spawn hotkey controller thread"},
        {"hotkey-keyboard-poller", "failed to spawn hotkey keyboard poller thread"},
        {"hotkey-hook", "failed to spawn hotkey hook thread"},
    };
    for (const auto& refusal : refusals) {
        // Every refusal gets a clock and a machine of its own, so the runtime started by the
        // fixture keeps running undisturbed.
        PollerClock other_clock;
        auto other_machine = make_machine(other_clock);
        // The fault is tied to one thread's name, so the other threads start normally and each of
        // the three messages can be reached.
        other_machine->faults().fail_next(SimThreads::kSpawn.on(refusal.thread), platform::sim::errors::kNotEnoughMemory);
        auto other = std::make_shared<WindowsHotkeyBackend>(other_machine->platform());
        auto runtime = start_hotkey_runtime(other_machine->platform(), HotkeySettings{}, other);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message(), refusal.error);
        // The outer message says which thread failed, and the system's reason is kept as its
        // cause.
        ASSERT_NE(runtime.error().cause(), nullptr);
        EXPECT_EQ(runtime.error().cause()->message(), platform::describe_system_error(8).text());
        // The empty receiver tells end_hotkey_threads that there is no test channel. Threads that
        // started before the refused one are still running and have to be ended before their
        // machine is destroyed.
        std::optional<base::Receiver<HotkeyRuntimeCommand>> none;
        end_hotkey_threads(*other_machine, other_clock, other, none);
    }
}

TEST(HotkeyBackend, BeforeStartEveryCommandIsRefused) {
    auto machine = make_machine();
    WindowsHotkeyBackend backend(machine->platform());
    EXPECT_EQ(send_hotkey_command(backend, HotkeyRuntimeCommand::suspend()).error().message(),
              "hotkey runtime is unavailable");
    EXPECT_FALSE(backend.begin_capture());
    // The refused begin leaves no trace in the shared state, so a later start does not begin in
    // the middle of a capture.
    EXPECT_FALSE(backend.shared().capture_active->load());
    EXPECT_FALSE(backend.apply_settings(desktop_settings(binding("F9"))));
    // Checking availability asks the platform directly and needs no controller, so it gives its
    // normal answer; a default HotkeyConflict means no conflict.
    EXPECT_EQ(backend.check_availability(binding("F9", kCtrl)), HotkeyConflict{});
}

TEST(HotkeyBackend, SuspendDropsTheBindingAndStartsANewGeneration) {
    auto machine = make_machine();
    WindowsHotkeyBackend backend(machine->platform());
    // Publishing straight into the shared state sets it up without any thread, so the test sees
    // what suspend alone changes.
    publish_hotkey_binding(backend.shared(), desktop_settings(HotkeyBinding{MouseTrigger{MouseButton::X1}, {}},
                                                              HotkeyMode::ToggleMute, true));
    backend.shared().capture_active->store(true);
    const std::uint64_t before = backend.shared().binding_word->load();
    EXPECT_FALSE(backend.suspend());  // not started: refused, but the shared state is already cleared
    EXPECT_FALSE(backend.shared().capture_active->load());
    EXPECT_FALSE(backend.shared().forward_hook_events->load());
    EXPECT_EQ(backend.shared().suppression_word->load(), 0u);
    // The exact sum leaves no room for any other difference: the generation goes up by one and the
    // remaining bits are as before. A thread comparing the word can so tell that the binding was
    // replaced.
    EXPECT_EQ(backend.shared().binding_word->load(), before + word::kGenerationUnit);
}

}  // namespace
}  // namespace ostrelle::hotkey
