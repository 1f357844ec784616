/*
 * Drives HotkeyController on hand-moved clocks: commands go in through one channel, actions come
 * out of another, and the tests check which action appears at which time. Most tests call step()
 * on the test thread and read the action after it; one hands the controller to a real thread and
 * reads its actions with real timeouts. In each test the clock is declared before the fixture, so
 * it outlives the controller that was given a reference to it.
 */
#include "hotkey/runtime/hotkey_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "hotkey/printers.h"
#include "logging/log.h"

namespace ostrelle::hotkey {
namespace {

using namespace std::chrono_literals;

// A manual clock whose next timed waits give up at once, before their deadline, as a spurious wake
// of a real wait may.
class EarlyWakeClock final : public base::Clock {
public:
    base::TimePoint now() const override { return manual.now(); }
    // An early wake answers with ready() at once and moves no time, so the caller may get false
    // while the deadline is still ahead. Each such call uses up one of early_wakes; at zero the
    // manual clock does the waiting.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::TimePoint deadline,
                    const std::function<bool()>& ready) override {
        if (early_wakes > 0) {
            --early_wakes;
            return ready();
        }
        return manual.wait_until(lock, cv, deadline, ready);
    }

    base::ManualClock manual;
    int early_wakes = 0;
};

HotkeySettings push_to_talk_f9(std::uint32_t delay_ms = 150) {
    HotkeySettings s;
    s.enabled = true;
    s.mode = HotkeyMode::PushToTalk;
    s.binding = HotkeyBinding{KeyboardTrigger{"F9"}, {}};
    s.release_delay_ms = delay_ms;
    return s;
}

HotkeyRuntimeCommand f9(bool released) {
    return HotkeyRuntimeCommand::input(HotkeyInputEvent{KeyboardTrigger{"F9"}, std::nullopt, released});
}

// Keeps the far ends of both channels, while the controller owns the near ends. Assigning {} to
// commands or actions therefore disconnects that side. The controller is optional because it can
// be built only once the channels exist.
struct ControllerFixture {
    explicit ControllerFixture(HotkeySettings settings, base::Clock& clock) {
        auto [command_tx, command_rx] = base::unbounded<HotkeyRuntimeCommand>();
        auto [action_tx, action_rx] = base::unbounded<HotkeyAction>();
        commands = std::move(command_tx);
        actions = std::move(action_rx);
        controller.emplace(std::move(command_rx), std::move(action_tx), std::move(settings), clock);
    }

    // Never blocks. A failed try_recv of whatever kind becomes nullopt, so a test can compare the
    // result with an action directly.
    std::optional<HotkeyAction> next_action() {
        auto a = actions.try_recv();
        if (!a) return std::nullopt;
        return *a;
    }

    base::Sender<HotkeyRuntimeCommand> commands;
    base::Receiver<HotkeyAction> actions;
    std::optional<HotkeyController> controller;
};

const HotkeyAction kUnmuteTalk = HotkeyAction::set_muted(false, HotkeyMode::PushToTalk);
const HotkeyAction kMuteTalk = HotkeyAction::set_muted(true, HotkeyMode::PushToTalk);

TEST(HotkeyController, PushToTalkMutesWhenTheReleaseDelayHasPassed) {
    EarlyWakeClock clock;
    ControllerFixture f(push_to_talk_f9(), clock);
    f.commands.send(f9(false));
    ASSERT_TRUE(f.controller->step());
    EXPECT_EQ(f.next_action(), kUnmuteTalk);

    clock.manual.advance(20ms);
    // The manual clock stands still until the next advance, so the step below sees this same time
    // and the deadline can be compared exactly.
    const base::TimePoint released_at = clock.now();
    f.commands.send(f9(true));
    ASSERT_TRUE(f.controller->step());
    EXPECT_EQ(f.next_action(), std::nullopt);
    ASSERT_EQ(f.controller->machine().release_deadline(), released_at + 150ms);

    // Woken 1 ms early: nothing is sent, and the deadline stands.
    clock.manual.advance(149ms);
    clock.early_wakes = 1;
    // True means the controller can go on, not that an action was sent.
    ASSERT_TRUE(f.controller->step());
    EXPECT_EQ(f.next_action(), std::nullopt);
    EXPECT_EQ(f.controller->machine().release_deadline(), released_at + 150ms);

    // 149 ms + 1 ms is exactly the 150 ms delay: a deadline counts as passed once the clock equals
    // it.
    clock.manual.advance(1ms);
    ASSERT_TRUE(f.controller->step());
    EXPECT_EQ(f.next_action(), kMuteTalk);
    EXPECT_FALSE(f.controller->machine().release_deadline().has_value());
}

TEST(HotkeyController, APressBeforeTheDeadlineCancelsTheMute) {
    base::ManualClock clock;
    ControllerFixture f(push_to_talk_f9(), clock);
    f.commands.send(f9(false));
    f.commands.send(f9(true));
    f.controller->step();
    f.controller->step();
    EXPECT_EQ(f.next_action(), kUnmuteTalk);
    clock.advance(100ms);
    // The release was handled at 0 ms, so the mute was due at 150 ms. This press at 100 ms comes
    // first, drops the deadline and sends a second unmute.
    f.commands.send(f9(false));
    f.controller->step();
    EXPECT_EQ(f.next_action(), kUnmuteTalk);
    EXPECT_FALSE(f.controller->machine().release_deadline().has_value());
    clock.advance(1s);
    EXPECT_EQ(f.next_action(), std::nullopt);
}

// The real thread, waiting on the clock: it wakes only when the clock reaches the deadline.
TEST(HotkeyController, TheThreadWaitsOnTheClockForTheDeadline) {
    base::ManualClock clock;
    ControllerFixture f(push_to_talk_f9(), clock);
    auto actions = std::move(f.actions);
    // The lambda owns the controller and moves it on, hence mutable. f.controller is moved-from
    // after this and must not be stepped.
    std::thread thread([controller = std::move(*f.controller)]() mutable { hotkey_controller(std::move(controller)); });

    f.commands.send(f9(false));
    f.commands.send(f9(true));
    EXPECT_EQ(actions.recv_for(base::steady_clock(), 10s), kUnmuteTalk);
    // Time may move only once the thread is waiting. If it handled the release after the 149 ms
    // advance, the deadline would be 299 ms and the last advance would not reach it.
    clock.await_waiters(1);
    clock.advance(149ms);
    EXPECT_EQ(actions.recv_for(base::steady_clock(), 20ms).error(), base::RecvError::TimedOut);
    clock.advance(1ms);
    EXPECT_EQ(actions.recv_for(base::steady_clock(), 10s), kMuteTalk);

    f.commands = {};  // every sender gone: the thread ends without a word
    thread.join();
}

TEST(HotkeyController, EndsWhenNobodyReceivesActions) {
    logging::LogCapture log;
    base::ManualClock clock;
    ControllerFixture f(push_to_talk_f9(), clock);
    f.commands.send(HotkeyRuntimeCommand::apply_settings(push_to_talk_f9()));
    EXPECT_TRUE(f.controller->step());  // no action: nothing to deliver yet
    f.actions = {};
    f.commands.send(HotkeyRuntimeCommand::begin_capture());
    f.commands.send(HotkeyRuntimeCommand::cancel_capture());
    // Beginning capture puts push-to-talk at rest with a mute action. With the receiver gone it
    // can't be delivered, so step() logs the error and returns false.
    EXPECT_FALSE(f.controller->step());
    EXPECT_EQ(log.count(logging::Level::Error, "ostrelle::hotkey::runtime", "Hotkey action receiver disconnected"), 1u);
}

TEST(HotkeyController, LogsEachActionAtDebugLevel) {
    logging::LogCapture log;
    base::ManualClock clock;
    ControllerFixture f(push_to_talk_f9(), clock);
    f.commands.send(HotkeyRuntimeCommand::begin_capture());
    f.controller->step();
    const auto records = log.records();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [](const logging::Record& r) { return r.message == "Hotkey action emitted"; });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, logging::Level::Debug);
    ASSERT_NE(it->find("action"), nullptr);
    EXPECT_EQ(it->find("action")->value, "SetMuted { muted: true, mode: PushToTalk }");
}

}  // namespace
}  // namespace ostrelle::hotkey
