/*
 * Feeds exit requests and exit events to handle_run_event and checks the phase in the shared
 * ExitState, the Shutdown commands sent to the engine and the codes the app exits with. A request
 * with a code made while Running queues a task, which waits in the fake runtime until run_queued,
 * so a test can look at the state before and after it. The wait of the exit event runs on the
 * fixture's manual clock, which the test moves from another thread.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/log.h"
#include "state/state_fixture.h"

namespace ostrelle::app {
namespace {

using state::testing::StateFixture;

class Request final : public platform::shell::ExitRequest {
public:
    explicit Request(std::optional<std::int32_t> code) : code_(code) {}
    std::optional<std::int32_t> code() const override { return code_; }
    void prevent_exit() override { prevented = true; }
    bool prevented = false;

private:
    std::optional<std::int32_t> code_;
};

class ExitTest : public StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        // handle_run_event is given the app and not the state, so the state has to be registered
        // with the app first.
        app->manage(state);
    }
    // The event holds a bare pointer to this stack object, so the answer is read once the handler
    // has returned.
    bool request(std::optional<std::int32_t> code) {
        Request r(code);
        handle_run_event(app, exit_state, {platform::shell::RunEvent::Kind::ExitRequested, &r}, clock);
        return r.prevented;
    }
    void exit_event() { handle_run_event(app, exit_state, {platform::shell::RunEvent::Kind::Exit, nullptr}, clock); }
    // Counts what was sent since the last call: the quit test reads 1 and then 0 in one pass.
    std::size_t shutdowns() {
        std::size_t n = 0;
        for (auto& c : sent()) n += std::holds_alternative<audio::EngineCommand::Shutdown>(c);
        return n;
    }

    ExitStateHandle exit_state = std::make_shared<ExitState>();
};

// The state table: what each run event does in each state.
TEST_F(ExitTest, StateTable) {
    struct Case {
        ExitPhase from;
        std::optional<std::int32_t> code;
        bool prevented;
        ExitPhase to;
        bool task_spawned;
    };
    const Case cases[] = {
        {ExitPhase::Running, 0, true, ExitPhase::ExitTask, true},
        {ExitPhase::Running, std::nullopt, true, ExitPhase::Running, false},
        {ExitPhase::ExitTask, 0, true, ExitPhase::ExitTask, false},
        {ExitPhase::ExitTask, std::nullopt, true, ExitPhase::ExitTask, false},
        {ExitPhase::ExitAllowed, 0, false, ExitPhase::ExitAllowed, false},
        {ExitPhase::ExitAllowed, 7, false, ExitPhase::ExitAllowed, false},
        {ExitPhase::ExitAllowed, std::nullopt, true, ExitPhase::ExitAllowed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << static_cast<int>(c.from) << " code "
                                          << (c.code ? std::to_string(*c.code) : "none"));
        // Set directly, so a row does not depend on the phase the row before it ended in.
        exit_state->value = static_cast<std::uint32_t>(c.from);
        EXPECT_EQ(request(c.code), c.prevented);
        EXPECT_EQ(exit_state->load(), c.to);
        // Comes after the phase check because running the task moves the phase on to ExitAllowed.
        // It also empties the queue for the next row.
        EXPECT_EQ(app->fake_runtime().run_queued(), c.task_spawned);
    }
}

TEST_F(ExitTest, QuitStopsTheEngineThenExitsWithTheSameCode) {
    for (std::int32_t code : {0, 3}) {
        SCOPED_TRACE(code);
        // The first pass ends in ExitAllowed, where a request with a code passes at once, so the
        // second code needs a new state.
        exit_state = std::make_shared<ExitState>();
        EXPECT_TRUE(request(code));
        EXPECT_EQ(shutdowns(), 0u);  // nothing until the task runs
        EXPECT_TRUE(request(code));  // a second request while the task is pending
        ASSERT_TRUE(app->fake_runtime().run_queued());
        EXPECT_EQ(shutdowns(), 1u);
        EXPECT_EQ(exit_state->load(), ExitPhase::ExitAllowed);
        ASSERT_FALSE(app->exits().empty());
        EXPECT_EQ(app->exits().back(), code);
        // The repeated request passes and the exit event that follows does nothing.
        EXPECT_FALSE(request(code));
        exit_event();
        EXPECT_EQ(shutdowns(), 0u);
    }
}

TEST_F(ExitTest, LoopEndingWithoutARequestStopsTheEngineOnTheLoopThread) {
    logging::LogCapture capture;
    exit_event();
    EXPECT_EQ(shutdowns(), 1u);
    EXPECT_EQ(exit_state->load(), ExitPhase::ExitAllowed);
    EXPECT_EQ(capture.count(logging::Level::Info, "ostrelle", "Application terminating; stopping audio before exit"),
              1u);
}

TEST_F(ExitTest, AnEngineThatHasEndedDoesNotHoldTheExitUp) {
    close_engine();
    EXPECT_TRUE(request(0));
    app->fake_runtime().run_queued();
    EXPECT_EQ(exit_state->load(), ExitPhase::ExitAllowed);
    EXPECT_EQ(app->exits(), std::vector<std::int32_t>{0});
}

// The exit event while the task runs waits for it, polling on the clock, at most 3 s.
TEST_F(ExitTest, ExitEventWaitsForTheTaskAtMostThreeSeconds) {
    // Sets ExitTask without queuing a task, so nothing ends the wait before its limit.
    exit_state->value = 1;
    std::thread loop([&] { exit_event(); });
    for (int i = 0; i < 149; ++i) {
        // Time moves only once the loop thread is waiting on the clock, so each advance ends
        // exactly one poll. 149 polls of 20 ms make 2980 ms, and the 150th below reaches the limit
        // of 3000 ms.
        clock.await_waiters(1);
        clock.advance(std::chrono::milliseconds(20));
    }
    clock.await_waiters(1);
    // A new ManualClock reads the starting time, so the difference is the time advanced so far.
    EXPECT_EQ(clock.now() - base::ManualClock().now(), std::chrono::milliseconds(2980));
    clock.advance(std::chrono::milliseconds(20));
    loop.join();
    EXPECT_EQ(exit_state->load(), ExitPhase::ExitTask);

    exit_state->value = 1;
    std::thread loop2([&] { exit_event(); });
    clock.await_waiters(1);
    // Allowed while the loop thread waits; it notices at its next poll, 20 ms later, and so the
    // join returns.
    exit_state->allow();
    clock.advance(std::chrono::milliseconds(20));
    loop2.join();
    EXPECT_EQ(shutdowns(), 0u);  // the task, not the loop, stops the engine
}

TEST_F(ExitTest, OtherRunEventsAreIgnored) {
    handle_run_event(app, exit_state, {platform::shell::RunEvent::Kind::Ready, nullptr}, clock);
    EXPECT_EQ(exit_state->load(), ExitPhase::Running);
    EXPECT_FALSE(app->fake_runtime().run_queued());
}

}  // namespace
}  // namespace ostrelle::app
