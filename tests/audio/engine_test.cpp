// The engine's passes on a ManualClock with a scripted session and a thread-less physical-input
// handle: connection back-off, write cadence, deficit, bridging, write failures, capture
// generations, commands, and how it ends.
#include "audio/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/no_model.h"
#include "engine_fakes.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"
#include "support/quiescence.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;
using Code = AudioEngineStatus::Code;
using logging::Level;
using testing::FakePhysicalInput;
using testing::FakeSessionScript;
using virtual_mic::ConnectOutcome;
using virtual_mic::VirtualMicError;

// Checks the engine by calling pass() from the test and moving a ManualClock between calls, so
// back-off, cadence and time-outs are exact and take no real time. The fixture builds a context
// and dependencies around one shared script, starts the engine and waits for its DSP worker, which
// does run in real time. A test then scripts the driver, queues commands or publishes capture
// states, runs passes, and reads the frames, requests, status and log that result. One test runs
// the passes on a separate thread instead, with real waits.
const ConnectOutcome kConnected{ConnectOutcome::Kind::Connected, std::nullopt};

// Members are destroyed in reverse order, so the engine, declared last, goes first, while the log,
// machine and clock it works with still exist. Keep `engine` last and `clock` before `machine`.
class EngineTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    std::shared_ptr<FakeSessionScript> script = std::make_shared<FakeSessionScript>();
    std::shared_ptr<FakePhysicalInput> physical;
    // Belongs to the latest context(): each call makes a new channel, so send() no longer reaches
    // an engine built from an earlier one.
    EngineCommandSender commands;
    std::shared_ptr<EngineStatusCell> status = std::make_shared<EngineStatusCell>();
    std::shared_ptr<CaptureDemand> demand = std::make_shared<CaptureDemand>();
    // Read anew on each lookup, so a test can change the answer between connection attempts.
    std::vector<std::uint32_t> legacy_processes;
    logging::LogCapture log;
    std::unique_ptr<AudioEngine> engine;

    // Captures the current `script` in the factory, so a test that replaces the script must do so
    // before calling this.
    AudioEngineContext context(std::string device = "default") {
        auto [sender, receiver] = base::unbounded<EngineCommand>();
        commands = std::move(sender);
        AudioEngineContext c;
        c.commands = std::move(receiver);
        c.device_id = std::move(device);
        c.session_factory = std::make_shared<testing::FakeSessionFactory>(script);
        c.model_loader = testing::no_model();
        c.status = status;
        c.capture_demand = demand;
        return c;
    }

    // The process lookup holds `this` and the input fake holds a reference to `physical`, so an
    // engine built from these must not outlive the fixture.
    EngineDeps deps() {
        EngineDeps d{machine->platform()};
        d.find_product_processes = [this]() -> base::Result<std::vector<std::uint32_t>> { return legacy_processes; };
        d.spawn_physical_input = testing::fake_physical_input(physical);
        return d;
    }

    // Expects start_up() to return true, meaning the engine is ready for passes; a test of a start
    // that ends early must build the engine itself. The function returns void because the ASSERT
    // macros need that.
    void make(AudioEngineContext c) {
        engine = std::make_unique<AudioEngine>(std::move(c), deps());
        auto started = engine->start_up();
        ASSERT_TRUE(started && *started);
        // The DSP worker starts on its own thread; capture waits for it.
        for (int i = 0; i < 5000 && !engine->dsp_ready(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(engine->dsp_ready());
    }
    void make(std::string device = "default") { make(context(std::move(device))); }

    // The pass comes before the advance: run(2ms) makes passes at 0 and 1 ms and leaves the clock
    // at 2 ms, with no pass there yet. A test that needs to see the final instant must call pass()
    // once more.
    void run(base::Duration total, base::Duration step = 1ms) {
        for (base::Duration t{}; t < total; t += step) {
            ASSERT_TRUE(engine->pass().value());
            clock.advance(step);
        }
    }
    // Connected, with a recording application on the virtual microphone and the driver in its
    // normal mode (the free count never below the target).
    void a_recording_application() {
        // Appended to the queue, so connection failures that should come first must be pushed
        // before this call.
        script->connects.push_back(kConnected);
        script->running = true;
        script->stats.buffer_frames = 960;
        // Half of the 960 buffer caps the target at 480, and 960 free is above that: there is no
        // deficit, and only the 10 ms cadence writes.
        script->stats.client_free_frames = 960;
    }
    void send(EngineCommand::Variant command) { ASSERT_TRUE(commands.send(EngineCommand{std::move(command)})); }

    // The Start the engine sent, with its ring's producer end.
    std::optional<StartPayload> take_start() {
        std::optional<StartPayload> start;
        // Drains the whole queue: requests of other kinds are dropped, and of several Starts the
        // last one wins.
        for (auto& r : physical->drain()) {
            if (auto* s = std::get_if<PhysicalInputRequest::Start>(&r.value)) start = std::move(s->payload);
        }
        return start;
    }
};

// The waits between attempts double from 1 s and stop at 15 s: 1, 2, 4, 8, 15, 15, 15, which puts
// the eight attempts at 0, 1, 3, 7, 15, 30, 45 and 60 s. All eight fail alike, so the first is a
// warning and the other seven are debug lines.
TEST_F(EngineTest, ConnectionRetriesBackOffAndLogOncePerStatus) {
    for (int i = 0; i < 8; ++i) script->connects.push_back(tl::unexpected(VirtualMicError::not_installed()));
    make();
    std::vector<std::int64_t> attempts;
    for (int ms = 0; ms <= 60'000; ms += 100) {
        const std::size_t before = script->connect_calls;
        ASSERT_TRUE(engine->pass().value());
        // Whole seconds are enough, since passes are 100 ms apart; the loop includes 60,000 ms so
        // that the last attempt is seen.
        if (script->connect_calls != before) attempts.push_back(ms / 1000);
        clock.advance(100ms);
    }
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 30, 45, 60}));
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::DriverMissing));
    EXPECT_EQ(log.count(Level::Warn, kEngineLogTarget, "AudioEngine: virtual microphone unavailable; waiting to retry"), 1u);
    EXPECT_EQ(log.count(Level::Debug, kEngineLogTarget, "AudioEngine: virtual microphone still unavailable"), 7u);

    // Retry while not connected: Starting, an attempt at once, the back-off goes on from where it was.
    send(EngineCommand::Retry{});
    script->connects.push_back(kConnected);
    // The clock does not move between this pass and the next, so the connection comes from the
    // command and not from a back-off that ran out.
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::Starting));
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::Ready));
    // The scripted answers are used up, so a connect() made now is answered AlreadyConnected.
    send(EngineCommand::Retry{});
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(log.count(Level::Debug, kEngineLogTarget, "AudioEngine: virtual microphone session is already connected"), 1u);
}

// A busy driver is still an installed one, so that failure must set the flag, while not_installed
// must clear it. The attempts go on after a success too, which is how a later removal is noticed.
TEST_F(EngineTest, TheConnectionAttemptsKeepTheDriversPresenceCurrent) {
    struct Step {
        virtual_mic::MicResult<ConnectOutcome> outcome;
        bool present;
    };
    const Step steps[] = {
        {tl::unexpected(VirtualMicError::not_installed()), false},
        {kConnected, true},
        {tl::unexpected(VirtualMicError::not_installed()), false},  // removed from outside
        {tl::unexpected(VirtualMicError::busy()), true},             // back, held by another process
    };
    for (const Step& step : steps) script->connects.push_back(step.outcome);
    // Starts true so that the first failure has to change it.
    auto present = std::make_shared<std::atomic<bool>>(true);
    AudioEngineContext ctx = context("");
    ctx.driver_present = present;
    make(std::move(ctx));
    for (const Step& step : steps) {
        const std::size_t calls = script->connect_calls;
        // Waits for the next attempt rather than a fixed time, because the delay differs between
        // back-off after a failure and the poll while connected.
        while (script->connect_calls == calls) {
            ASSERT_TRUE(engine->pass().value());
            clock.advance(100ms);
        }
        EXPECT_EQ(present->load(), step.present) << "after connection attempt " << calls + 1;
    }
}

// Whoever shows the status, the in-use flag and the driver's presence sleeps until one of them
// changes: the engine rings once per change, and not for passes that change nothing.
TEST_F(EngineTest, ItRingsWhenWhatItShowsChangesAndOnlyThen) {
    // Queued before the helper adds its success, so the engine shows DriverMissing first and Ready
    // later.
    script->connects.push_back(tl::unexpected(VirtualMicError::not_installed()));
    a_recording_application();
    auto bell = std::make_shared<platform::Doorbell>();
    AudioEngineContext ctx = context();
    ctx.shown_state_changed = bell;
    ctx.driver_present = std::make_shared<std::atomic<bool>>(true);
    // Fetched before the context is moved into the engine; the flag stays shared with it.
    const auto in_use = ctx.mic_in_use;
    make(std::move(ctx));
    (void)bell->try_take();
    // Allows at most 5000 passes, five seconds on the manual clock, which covers the first
    // one-second back-off.
    const auto pass_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            ASSERT_TRUE(engine->pass().value());
            clock.advance(1ms);
        }
        ASSERT_TRUE(done());
    };
    pass_until([&] { return status->get().code == Code::DriverMissing; });
    EXPECT_TRUE(bell->try_take()) << "driver missing";
    // The two changes may fall in different passes. The bell is looked at only after both, and one
    // take must leave nothing for the check below.
    pass_until([&] { return status->get().code == Code::Ready && in_use->load(); });
    EXPECT_TRUE(bell->try_take()) << "ready, in use";
    // Covers a thousand passes and about a hundred writes, with the status and flags unchanged.
    run(1s);
    EXPECT_FALSE(bell->try_take()) << "a second of writing changes nothing shown";
}

// The clock steps of 1, 2 and 4 s follow the back-off, so each pass makes exactly one attempt. The
// number of processes is part of the status: busy, conflict with 2 and conflict with 3 each warn,
// while the third attempt, again a conflict with 2, does not. That gives two warnings after three
// attempts and three after four.
TEST_F(EngineTest, BusyIsALegacyConflictWhileOlderProcessesRun) {
    for (int i = 0; i < 4; ++i) script->connects.push_back(tl::unexpected(VirtualMicError::busy()));
    make();
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::DriverBusy));
    legacy_processes = {10, 11};
    clock.advance(1s);
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(status->get(), AudioEngineStatus::legacy_conflict(2));
    clock.advance(2s);
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(log.count(Level::Warn, kEngineLogTarget, "AudioEngine: virtual microphone unavailable; waiting to retry"), 2u);
    legacy_processes = {10, 11, 12};
    clock.advance(4s);
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(status->get(), AudioEngineStatus::legacy_conflict(3));
    EXPECT_EQ(log.count(Level::Warn, kEngineLogTarget, "AudioEngine: virtual microphone unavailable; waiting to retry"), 3u);
}

// Being late by a little must not shift later frames, while being late by a lot must not leave a
// backlog of deadlines. The free count stays above the target throughout, so no catch-up frame
// mixes with the cadence.
TEST_F(EngineTest, OneFramePer10msKeepingThePhaseAndRephasingWhenLate) {
    script->connects.push_back(kConnected);
    script->running = true;
    script->stats.buffer_frames = 960;
    script->stats.client_free_frames = 960;  // the driver's normal mode: never below the target
    make("");
    run(101ms);
    EXPECT_EQ(script->frames_written(), 10u);
    EXPECT_TRUE(engine->state().writing);
    // A copy, because the next pass moves the engine's own deadline.
    const base::TimePoint deadline = *engine->state().write_deadline;
    // 5 ms late: the next deadline keeps the phase.
    clock.advance(14ms);
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(*engine->state().write_deadline, deadline + 10ms);
    // More than 20 ms late: re-phased from now.
    clock.advance(40ms);
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(*engine->state().write_deadline, clock.now() + 10ms);
    const auto all = script->all_written();
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](std::int16_t s) { return s == 0; })) << "no input: silence";
    // Writing silence still counts as use: the flag follows the recording application, not the
    // presence of audio.
    EXPECT_TRUE(engine->context().mic_in_use->load());
}

// The target is the configured value, capped at half the buffer. What the free count lacks is
// measured in frames of 480, and one pass makes up at most two of them.
TEST_F(EngineTest, TheDeficitAgainstTheTargetWritesAtMostTwoFramesAPass) {
    struct Case {
        std::uint32_t buffer_frames;
        std::uint32_t target;
        std::uint32_t free;
        std::size_t frames_in_pass;
    };
    // First row: half of 9600 is 4800, so the target stays 1920, and with 0 free the lack is 1920
    // / 480 = 4 frames. Second row: 1920 - 1500 = 420, a part of a frame that counts as one. Last
    // row: a target of 480 with 0 free lacks one frame.
    const Case cases[] = {
        {9600, 1920, 0, 2},    // deficit 4, capped at 2 a pass
        {9600, 1920, 1500, 1}, // deficit 1
        {9600, 1920, 1920, 1}, // deficit 0: the cadence's frame
        {960, 1920, 0, 1},     // target capped at half the buffer (480): deficit 1
        {0, 1920, 0, 1},       // no buffer: target 480
        {9600, 480, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.buffer_frames << " " << c.target << " " << c.free);
        // A fresh script gives each row zero counts and its own connection answer; the context
        // made below picks it up.
        script = std::make_shared<FakeSessionScript>();
        script->connects.push_back(kConnected);
        script->running = true;
        script->stats.buffer_frames = c.buffer_frames;
        script->stats.client_free_frames = c.free;
        AudioEngineContext ctx = context("");
        ctx.driver_buffer_target_frames = c.target;
        make(std::move(ctx));
        run(30ms);  // steady writing
        const std::size_t before = script->frames_written();
        // A full period, so the cadence's own frame is due in the measured pass whatever the
        // phase; that is why a row without a deficit still expects one.
        clock.advance(10ms);
        ASSERT_TRUE(engine->pass().value());
        EXPECT_EQ(script->frames_written() - before, c.frames_in_pass);
        // Ends this engine before the next row builds another. Assigning over the pointer would
        // construct the new engine while the old one was still alive.
        engine.reset();
    }
}

// Ten catch-up frames hold 100 ms of audio. If each of them pushed the write deadline on by 10 ms,
// the following 50 ms would stay silent; the lower bound of 4 rules that out.
TEST_F(EngineTest, CatchUpPassesDoNotSilenceTheCadenceAfterThem) {
    script->connects.push_back(kConnected);
    script->running = true;
    script->stats.buffer_frames = 9600;
    script->stats.client_free_frames = 1920;
    AudioEngineContext ctx = context("");
    ctx.driver_buffer_target_frames = 1920;
    make(std::move(ctx));
    run(30ms);
    // The driver drains faster for a moment: five early passes catch up two frames each.
    script->stats.client_free_frames = 0;
    const std::size_t before_catch_up = script->frames_written();
    // The scripted free count does not react to writes, so the lack of 1920 / 480 = 4 frames
    // persists and each of the five passes writes its limit of two: ten in all.
    run(5ms);
    EXPECT_EQ(script->frames_written() - before_catch_up, 10u);
    // Back to its normal mode: the cadence goes on, one frame per 10 ms, with no silent periods owed.
    script->stats.client_free_frames = 1920;
    const std::size_t before = script->frames_written();
    run(50ms);
    // Five periods fit into 50 ms; one more or less allows for the phase in which the catch-up
    // left the cadence.
    EXPECT_GE(script->frames_written() - before, 4u);
    EXPECT_LE(script->frames_written() - before, 6u);
}

// The engine on its own thread, waiting for real on the machine's clock: at rest it wakes once a
// second for its connection poll; a command, a demand token and a recording application each end
// the rest at once, and the 10 ms cadence runs only while the application's stream does.
TEST_F(EngineTest, AtRestTheEngineSleepsBetweenItsPollsAndPacesOnlyWhileAStreamRuns) {
    script->connects.push_back(kConnected);
    script->stats.buffer_frames = 960;
    script->stats.client_free_frames = 960;
    // Set before the loop thread exists, so these fields need no lock. From then on the test
    // changes the script under its mutex.
    script->sync = &machine->platform().sync;
    script->driver_event = machine->platform().sync.create_event(false, false).value();
    make("default");
    std::thread loop([this] {
        for (;;) {
            // Ends on an error as well as on the false that Shutdown brings.
            auto passed = engine->pass();
            if (!passed || !*passed) return;
        }
    });
    // Called after each change, so that the engine has dealt with it before the test reads the
    // outcome.
    const auto quiet = [] { ASSERT_TRUE(ostrelle::testing::wait_until_quiet()); };
    const auto sleeps = [this] {
        std::lock_guard<std::mutex> g(script->mutex);
        return script->sleeps;
    };
    // Moves in small steps and lets the engine settle after each: one large jump would hide the
    // wake-ups that this test counts.
    const auto advance = [&](base::Duration total, base::Duration step) {
        for (base::Duration t{}; t < total; t += step) {
            clock.advance(step);
            quiet();
        }
    };
    const auto driver_says = [&](bool running) {
        {
            std::lock_guard<std::mutex> g(script->mutex);
            // Stored before the event is set, so that the engine, once woken, reads the new value.
            script->running = running;
        }
        ASSERT_TRUE(script->driver_event->set());
        quiet();
    };
    quiet();
    std::size_t before = sleeps();
    advance(10s, 10ms);
    // Ten polls and one for the edges. A cadence left running at rest would bring about a thousand
    // sleeps.
    EXPECT_LE(sleeps() - before, 11u) << "ten seconds at rest: the connection polls only";
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::Ready));

    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::SetMuted{true}}));
    quiet();
    EXPECT_EQ(log.count(Level::Info, kEngineLogTarget, "AudioEngine: set muted = true"), 1u) << "taken without a tick";

    {
        // Lives only in this block. The clock stands still, so the Start can only come from a
        // wake-up by the token.
        DemandToken monitor(demand, 0);
        quiet();
        EXPECT_TRUE(take_start()) << "the monitor's token requests the capture without a tick";
    }
    // Lets the engine notice that the token is gone and drop the capture; otherwise the recording
    // application would find it already requested, and no new Start would follow.
    quiet();

    driver_says(true);
    EXPECT_TRUE(take_start()) << "a recording application requests the capture";
    const std::size_t written = script->frames_written();
    advance(1s, 1ms);
    // The tolerance of one covers the phase in which the second begins and ends.
    EXPECT_NEAR(static_cast<double>(script->frames_written() - written), 100.0, 1.0) << "one frame per 10 ms";

    driver_says(false);
    before = sleeps();
    advance(5s, 10ms);
    EXPECT_LE(sleeps() - before, 6u) << "at rest again once the stream stopped";

    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::Shutdown{}}));
    // The loop uses the fixture's engine, so it must have ended before the fixture is torn down.
    loop.join();
}

// A run of ten failures asks for a reset and stops writing for a second, so a broken driver is
// neither hammered nor floods the log.
TEST_F(EngineTest, TenFailedWritesResetOnceWarnOnceAndPauseASecond) {
    a_recording_application();
    make("");
    run(30ms);
    // Two full runs of ten and five more. The first ten fail within about 100 ms and the pause
    // holds the rest back. The second ten follow after a second, the last five after another, and
    // then a write succeeds and logs the recovery.
    script->failing_writes = 25;
    run(600ms);
    EXPECT_EQ(script->reset_requests, 1u) << "ten in a row, then a 1 s pause";
    EXPECT_EQ(log.count(Level::Warn, kEngineLogTarget,
                        "AudioEngine: virtual microphone write failed repeatedly; retrying transport every second"),
              1u);
    std::size_t first_three = 0;
    for (const auto& r : log.records()) {
        // rfind with position 0 tests only whether the message starts with the text. Ten writes
        // have failed by now, yet only three are logged one by one.
        if (r.level == Level::Warn && r.message.rfind("AudioEngine: driver write failed (", 0) == 0) ++first_three;
    }
    EXPECT_EQ(first_three, 3u);
    run(2s);
    EXPECT_EQ(script->reset_requests, 2u) << "the next run of ten repeats the reset, silently";
    EXPECT_EQ(log.count(Level::Warn, kEngineLogTarget,
                        "AudioEngine: virtual microphone write failed repeatedly; retrying transport every second"),
              1u);
    EXPECT_EQ(log.count(Level::Info, kEngineLogTarget, "AudioEngine: virtual microphone writes recovered"), 1u);
}

// A short gap in the captured audio is waited out, because silence inserted at once would be heard
// as a dropout. The wait is limited so that the application still gets a steady stream when the
// audio stays away.
TEST_F(EngineTest, ABriefUnderrunIsBridgedForAtMost200msThenSilenceFlows) {
    a_recording_application();
    make("Microphone (USB)");
    run(2ms);
    auto start = take_start();
    ASSERT_TRUE(start);
    // The state carries the generation of the Start it answers; with another number the engine
    // would ignore it.
    physical->publish(PhysicalInputState{PhysicalInputState::Started{"Microphone (USB)", false, 3}}, start->generation);
    // One frame arrives: it is written, then the ring runs short.
    const std::array<std::int16_t, 480> frame = [] {
        std::array<std::int16_t, 480> f;
        f.fill(1000);
        return f;
    }();
    start->capture_ring.push(frame);
    start->capture_ring.push(frame);
    start->capture_wake->ring();
    // The DSP worker runs in real time: wait for the lead-in and both frames.
    for (int i = 0; i < 5000 && engine->processed_available() < 3 * 480; ++i) std::this_thread::sleep_for(1ms);
    // The worker puts a lead-in of one frame before the audio, so two pushed frames make three.
    ASSERT_EQ(engine->processed_available(), 3u * 480);
    // Four periods for three frames: the ring is empty at the end and the wait has begun.
    run(40ms);
    const std::size_t after_audio = script->frames_written();
    const auto audio = script->all_written();
    ASSERT_GE(audio.size(), 3u * 480);
    // 1000 / 32768 * 32767 is about 999.97, and the cast cuts it to 999. Scaling down and up by
    // different factors costs one step.
    EXPECT_EQ(audio[audio.size() - 1], static_cast<std::int16_t>(1000.0f / 32768.0f * 32767.0f));
    // This ends 190 ms after the frames began to play, so the wait, which began later, is still
    // under 200 ms.
    run(150ms);
    EXPECT_EQ(script->frames_written(), after_audio) << "waiting for the DSP worker, no silence inserted";
    run(100ms);
    // A wait that began near the end of the 40 ms runs out around 240 ms. The passes reach 290 ms,
    // which leaves about five periods of silence.
    EXPECT_GE(script->frames_written(), after_audio + 5) << "after 200 ms silence is written";
    EXPECT_TRUE(engine->context().capture_active->load());
}

// The passes of a running stream, from the first write of a new capture session through audio
// and into bridging, allocate nothing and take no lock (the scripted session takes none either).
TEST_F(EngineTest, WritePassesAllocateNothingAndTakeNoLock) {
    a_recording_application();
    make("Microphone (USB)");
    run(2ms);
    auto start = take_start();
    ASSERT_TRUE(start);
    physical->publish(PhysicalInputState{PhysicalInputState::Started{"Microphone (USB)", false, 3}}, start->generation);
    // Taking a published state involves the slot's lock, so it is done here, outside the measured
    // passes.
    ASSERT_TRUE(engine->pass().value());  // takes the state: the capture has started
    ASSERT_FALSE(engine->state().writing) << "the session's first write is still to come";
    std::array<std::int16_t, 480> frame;
    frame.fill(1000);
    // A full 480 means that the ring took the whole frame; less would upset the count below.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(start->capture_ring.push(frame), 480u);
    start->capture_wake->ring();
    for (int i = 0; i < 5000 && engine->processed_available() < 10 * 480; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(engine->processed_available(), 10u * 480) << "the lead-in and nine frames";
    {
        std::lock_guard<std::mutex> g(script->mutex);
        // Switched on before the session's first write, so that this write is measured too and
        // none of the frames is stored in a growing vector.
        script->realtime = true;
    }

    std::size_t allocations = 0;
    std::size_t locks = 0;
    // Ten frames last about 100 ms, and the remaining 50 ms fall into the bridging, well short of
    // its 200 ms limit.
    for (int ms = 0; ms < 150; ++ms) {
        // New counters for each pass, read before the check and the clock's advance, so that work
        // done by the test itself is not counted.
        ostrelle::testing::AllocationCount allocated;
        ostrelle::testing::LockCount locked;
        const auto passed = engine->pass();
        // Frees count as well: releasing memory can be as costly on this path as getting it.
        allocations += allocated.allocations() + allocated.frees();
        locks += locked.locks();
        ASSERT_TRUE(passed && *passed);
        clock.advance(1ms);
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_GE(script->frames_counted, 10u);
    // 999 again. Silence would be 0, so this also shows that the last frame written was audio, not
    // filler.
    EXPECT_EQ(script->last_frame[0], static_cast<std::int16_t>(1000.0f / 32768.0f * 32767.0f)) << "audio flowed";
    EXPECT_TRUE(engine->state().underrun_wait_since) << "and the ring ran short: bridging";
    EXPECT_TRUE(engine->context().capture_active->load());
}

// Each request for capture gets the next number, and a state is believed only if it carries the
// current one. That keeps a late report on an ended capture from disturbing its successor. The
// test walks one engine through failure, a moved default, a new device and the end of demand.
TEST_F(EngineTest, CaptureGenerations) {
    a_recording_application();
    make("Microphone (USB)");
    run(2ms);
    auto first = take_start();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(first->selection, config::DeviceSelection::specific("Microphone (USB)"));

    // A state for another generation is ignored.
    physical->publish(PhysicalInputState{PhysicalInputState::Failed{"gone"}}, 7);
    run(2ms);
    // Had the foreign failure been believed, the request would have been dropped here.
    EXPECT_TRUE(engine->state().capture_requested);

    // Failed for the current one: silence goes on, the next request 5 s later.
    physical->publish(PhysicalInputState{PhysicalInputState::Failed{"device removed"}}, 1);
    // 4.9 s stays just short of the 5 s retry delay, and the next 200 ms cross it.
    run(4900ms, 10ms);
    EXPECT_FALSE(take_start());
    run(200ms, 10ms);
    auto second = take_start();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation, 2u);

    // The default input moved: the next generation in the same pass.
    physical->publish(PhysicalInputState{PhysicalInputState::Started{"Microphone (USB)", true, 1}}, 2);
    run(1ms);
    EXPECT_TRUE(engine->context().capture_active->load());
    physical->publish(PhysicalInputState{PhysicalInputState::DefaultInputChanged{}}, 2);
    // A single pass without any advance: a moved default is no failure, so the 5 s delay does not
    // apply.
    ASSERT_TRUE(engine->pass().value());
    auto third = take_start();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->generation, 3u);

    // SetDevice while capturing: stopped, and requested again with the new selection in the same pass.
    send(EngineCommand::SetDevice{"Headset"});
    ASSERT_TRUE(engine->pass().value());
    std::vector<std::uint64_t> stopped;
    std::optional<StartPayload> fourth;
    std::size_t prefetches = 0;
    // Sorted by hand from one drain, because take_start() would discard the Stop and the
    // SetSelection.
    for (auto& r : physical->drain()) {
        if (auto* s = std::get_if<PhysicalInputRequest::Stop>(&r.value)) stopped.push_back(s->generation);
        if (auto* s = std::get_if<PhysicalInputRequest::Start>(&r.value)) fourth = std::move(s->payload);
        if (std::holds_alternative<PhysicalInputRequest::SetSelection>(r.value)) ++prefetches;
    }
    EXPECT_EQ(stopped, (std::vector<std::uint64_t>{3}));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->selection, config::DeviceSelection::specific("Headset"));
    EXPECT_EQ(prefetches, 1u);
    // The shared counter follows the newest request, generation 4, so the supervisor's side can
    // tell that 3 is out of date.
    EXPECT_EQ(physical->shared.requested_generation->load(), 4u);

    // Two device-list changes before the supervisor takes the first: one Refresh.
    send(EngineCommand::DeviceListChanged{});
    send(EngineCommand::DeviceListChanged{});
    ASSERT_TRUE(engine->pass().value());
    std::size_t refreshes = 0;
    // Adds one for each Refresh in the queue, as the bool converts to 0 or 1.
    for (auto& r : physical->drain()) refreshes += std::holds_alternative<PhysicalInputRequest::Refresh>(r.value);
    EXPECT_EQ(refreshes, 1u);

    // The recording application stops: capture stops.
    script->running = false;
    ASSERT_TRUE(engine->pass().value());
    EXPECT_FALSE(engine->state().capture_requested);
    EXPECT_FALSE(engine->context().mic_in_use->load());
    // Counted over the whole test: the earlier stops for the failure, the moved default and the
    // new device do not log this line.
    EXPECT_EQ(log.count(Level::Info, kEngineLogTarget, "AudioEngine: capture demand idle - stopping capture"), 1u);
}

// The reserved device id means that no input is wanted. The application still gets its 10 ms
// frames, but the capture side is never asked to start.
TEST_F(EngineTest, NoInputSelectedWritesSilenceWithoutCapture) {
    a_recording_application();
    make("__ostrelle_no_input__");
    run(50ms);
    EXPECT_FALSE(take_start());
    EXPECT_TRUE(engine->context().mic_in_use->load());
    EXPECT_GE(script->frames_written(), 4u);
}

// `running` stays false here, so the token alone keeps the capture going.
TEST_F(EngineTest, TheMonitorsTokenIsDemandToo) {
    script->connects.push_back(kConnected);
    make("Microphone (USB)");
    run(5ms);
    EXPECT_FALSE(take_start());
    {
        DemandToken token(demand, 0);
        run(2ms);
        auto start = take_start();
        ASSERT_TRUE(start);
        // Monitoring is not use by an application, so the in-use flag must stay down although
        // capture was requested.
        EXPECT_FALSE(engine->context().mic_in_use->load());
    }
    run(2ms);
    EXPECT_FALSE(engine->state().capture_requested) << "demand ends with the last token";
}

// The pass that takes the command does the whole clean-up before it returns false: when the caller
// leaves its loop, the worker has already ended.
TEST_F(EngineTest, ShutdownStopsCaptureAndTheDspWorker) {
    script->connects.push_back(kConnected);
    script->running = true;
    make("Microphone (USB)");
    run(2ms);
    ASSERT_TRUE(take_start());
    send(EngineCommand::Shutdown{});
    auto passed = engine->pass();
    ASSERT_TRUE(passed);
    EXPECT_FALSE(*passed);
    EXPECT_FALSE(engine->dsp_running());
    EXPECT_FALSE(engine->context().mic_in_use->load());
    EXPECT_EQ(log.count(Level::Info, kEngineLogTarget, "AudioEngine: stopped"), 1u);
    EXPECT_EQ(log.count(Level::Info, kDspLogTarget, "Audio DSP worker stopped"), 1u);
}

TEST_F(EngineTest, BackOffWhileWakeObjectsFailAndShutdownThere) {
    machine->faults().fail_always(platform::sim::SimSync::kCreateEvent, 8);
    machine->faults().fail_always(platform::sim::SimThreads::kSpawn, 8);  // any start would fail the test below
    // Built by hand, since make() insists on a successful start.
    AudioEngine e(context(), deps());
    // Both commands wait in the channel before start_up() runs. Event creation fails every time,
    // so it is the Shutdown that ends the retrying, and the mute ahead of it shows that settings
    // are applied meanwhile.
    send(EngineCommand::SetMuted{true});
    send(EngineCommand::Shutdown{});
    auto started = e.start_up();
    ASSERT_TRUE(started);
    // False without an error: the engine was told to stop, it did not fail.
    EXPECT_FALSE(*started);
    EXPECT_FALSE(e.dsp_running()) << "no DSP or physical-input thread";
    EXPECT_TRUE(e.context().muted) << "settings are kept during the back-off";
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::Unavailable));
    EXPECT_EQ(log.count(Level::Error, kEngineLogTarget, "AudioEngine: failed to create frame-ready signal; waiting to retry"),
              1u);
}

// Anyone who reads the status must not see Ready once nothing serves the microphone any more.
TEST_F(EngineTest, ADeadEngineLeavesUnavailableNotReady) {
    script->connects.push_back(kConnected);
    make("");
    ASSERT_TRUE(engine->pass().value());
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::Ready));
    engine.reset();

    // The same engine run by its thread entry, failing once connected.
    script->connects.push_back(kConnected);
    // Lets the connection succeed and the first query of the stream state fail, which is an error
    // that ends the run.
    script->running_error = VirtualMicError::transport("stream state unreadable");
    AudioEngineContext ctx = context("");
    // Set by hand, so that the Unavailable below must have been written by this run.
    status->put(AudioEngineStatus::of(Code::Ready));
    // Runs on the test's own thread and returns because the failing pass ends the engine.
    audio_engine_thread(std::move(ctx), deps());
    EXPECT_EQ(status->get(), AudioEngineStatus::of(Code::Unavailable));
    EXPECT_EQ(log.count(Level::Error, "ostrelle",
                        "AudioEngine exited with error: virtual microphone transport failed: stream state unreadable"),
              1u);
}

// Unlike failed event creation, which is retried, a worker that cannot start ends the run. Calling
// run_audio_engine directly returns the error itself rather than a log line.
TEST_F(EngineTest, ADspThreadThatCannotStartEndsTheEngineWithAnError) {
    // Only the next spawn under this name fails; threads with other names are not affected.
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("audio-dsp"), 8);
    auto ran = run_audio_engine(context(), deps());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "Failed to spawn audio DSP worker");
}

}  // namespace
}  // namespace ostrelle::audio
