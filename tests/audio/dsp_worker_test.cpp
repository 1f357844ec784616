// "audio-dsp": the mute fade, the frame's way into the processed ring (priming, dropping), the
// meters' switches, the command order; and the handle that starts, drives and stops the threads.
#include "audio/dsp/dsp_handle.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "audio/no_model.h"
#include "audio/noise/fake_session.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"
#include "support/quiescence.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;
using State = MuteFade::State;

using noise::kNoiseLogTarget;

using ostrelle::testing::no_model;

// A model over scripted sessions: unity mask, the deep-filter tap on the current hop, a sidecar.
noise::ModelLoader fake_model() {
    // The directory argument is ignored, and each call builds a new runtime whose ownership passes
    // to the caller.
    return [](const std::optional<std::string>&) -> base::Result<std::unique_ptr<noise::NoiseModelRuntime>> {
        return std::move(noise::testing::make_fake_runtime(true).runtime);
    };
}

// The array starts uninitialised; fill sets all of its samples before it is returned.
std::array<std::int16_t, kFrameSamples> constant(std::int16_t value) {
    std::array<std::int16_t, kFrameSamples> frame;
    frame.fill(value);
    return frame;
}

// A request only changes the state and the progress within the fade; apply then scales one frame
// and moves the state on. The expected samples repeat the single-precision arithmetic, including
// truncation towards zero, because rounding or integer arithmetic would differ by one at some
// samples.
TEST(MuteFadeTest, FadesAcrossOneFrameAndReversalsKeepTheGain) {
    MuteFade fade;
    fade.request(true);
    EXPECT_EQ(fade, (MuteFade{State::FadingOut, 0}));
    auto frame = constant(10000);
    fade.apply(frame);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        // The gain falls from 1 at the first sample to 1/480 at the last, so sample 240 of a
        // constant 10000 is 5000. Full silence begins with the following frame, which the Muted
        // state zeroes.
        const float gain = static_cast<float>(kFrameSamples - i) / 480.0f;
        ASSERT_EQ(frame[i], static_cast<std::int16_t>(10000.0f * gain)) << i;
    }
    EXPECT_EQ(fade.state, State::Muted);
    frame = constant(10000);
    fade.apply(frame);
    EXPECT_EQ(frame, constant(0));
    fade.request(false);
    EXPECT_EQ(fade, (MuteFade{State::FadingIn, 0}));
    frame = constant(-480);
    fade.apply(frame);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const float gain = static_cast<float>(i) / 480.0f;  // single precision: 63/480 x 480 is 62.99...
        ASSERT_EQ(frame[i], static_cast<std::int16_t>(-480.0f * gain)) << i;
    }
    EXPECT_EQ(fade.state, State::Unmuted);

    // Mute then unmute before the next frame: no dip.
    fade.request(true);
    // A reversal mirrors the progress, turning p into 480 - p, so that the gain carries on from
    // where it was. Fading out at 0 has gain 1, and so does fading in at 480; the frame therefore
    // passes unchanged and the fade is complete after it.
    fade.request(false);
    EXPECT_EQ(fade, (MuteFade{State::FadingIn, 480}));
    frame = constant(1234);
    fade.apply(frame);
    EXPECT_EQ(frame, constant(1234));
    EXPECT_EQ(fade.state, State::Unmuted);

    // From muted: unmute then mute before the next frame: silent.
    fade = MuteFade{State::Muted, 0};
    fade.request(false);
    // The same mirroring from the silent side: fading in at 0 has gain 0, as has fading out at
    // 480, so no sample of the frame is heard.
    fade.request(true);
    EXPECT_EQ(fade, (MuteFade{State::FadingOut, 480}));
    frame = constant(1234);
    fade.apply(frame);
    EXPECT_EQ(frame, constant(0));
    EXPECT_EQ(fade.state, State::Muted);

    // Requests that change nothing.
    const std::pair<MuteFade, bool> unchanged[] = {{{State::Unmuted, 0}, false}, {{State::Muted, 0}, true},
                                                   {{State::FadingOut, 7}, true}, {{State::FadingIn, 9}, false}};
    // Repeating a request in the direction already taken must keep the progress as well as the
    // state. Restarting a fade-out that stands at 7 would make the gain jump back up.
    for (const auto& [start, muted] : unchanged) {
        MuteFade f = start;
        f.request(muted);
        EXPECT_EQ(f, start);
    }
}

// Drives the worker on the test's own thread, one call at a time, unless a test starts a thread
// itself. The fixture keeps the far ends: the command sender, the two meter receivers, the capture
// producer and the processed consumer. The worker is built later by make(), so a test sets loader,
// vad_enabled and signal_frames before calling it.
class DspWorkerTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    wake::SharedEvent frame_ready = wake::create_frame_ready_event(machine->platform().sync).value();
    // Starts at a value that neither the silent nor the full-scale frame of the tests produces, so
    // a level that was left alone can be told from one that was written.
    std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.5f);
    std::shared_ptr<std::atomic<std::uint32_t>> consumers = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> processed_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::Doorbell> wake = std::make_shared<platform::Doorbell>();
    std::pair<base::Sender<DspCommand>, base::Receiver<DspCommand>> commands = base::unbounded<DspCommand>();
    platform::Handover<VisualizationFrame> raw = visualization::make_visualization_slot();
    platform::Handover<VisualizationFrame> model = visualization::make_visualization_slot();
    logging::LogCapture log;
    std::unique_ptr<DspWorker> worker;
    base::SampleProducer capture;
    base::SampleConsumer processed;

    noise::ModelLoader loader = no_model();
    bool vad_enabled = false;
    bool signal_frames = true;

    DspWorkerConfig config(bool muted = false) {
        DspWorkerConfig c;
        c.model_dir = "<embedded encrypted models>";
        c.model_loader = loader;
        c.output_level = level;
        c.metrics = std::make_shared<MetricsCell>();
        c.visualization_consumers = consumers;
        c.processed_generation = processed_generation;
        // Without the event the worker has nothing to signal, which the allocation and lock tests
        // need.
        if (signal_frames) c.frame_ready = frame_ready;
        c.muted = muted;
        c.vad_enabled = vad_enabled;
        return c;
    }

    // Moves the command receiver and both meter senders into the worker, so it can be called once
    // per test. Taking the start-up signal here means that a later poll reports a frame and not
    // the start.
    void make(bool muted = false) {
        worker = std::make_unique<DspWorker>(config(muted), wake, std::move(commands.second),
                                             std::move(raw.sender), std::move(model.sender), ready, machine->platform());
        worker->start();
        (void)poll_frame_ready();  // the start-up signal
    }

    // A session with fresh rings; `processed_capacity` sizes the processed ring.
    void start_session(std::uint64_t generation, std::size_t processed_capacity = base::kSampleRingCapacity) {
        // Calling this again replaces both rings, and the fixture then holds the ends that belong
        // to the new session. Frames still waiting in the old rings are gone from the test's view.
        auto capture_ring = base::make_sample_ring();
        auto processed_ring = base::make_sample_ring(processed_capacity);
        capture = std::move(capture_ring.producer);
        processed = std::move(processed_ring.consumer);
        auto [reply, answer] = base::oneshot<Unit>();
        // The command is handled directly on this thread and not through the channel, so the reply
        // must already be there when the call returns and can be read without waiting.
        EXPECT_FALSE(worker->handle_command(DspCommand{DspCommand::StartSession{
            std::move(reply), std::move(capture_ring.consumer), std::move(processed_ring.producer), generation}}));
        EXPECT_TRUE(answer.try_recv()) << "replied once installed";
    }

    void feed(std::int16_t value) {
        const auto frame = constant(value);
        // The whole frame has to fit, because the worker takes its input a frame at a time and a
        // part of one would shift what later frames contain.
        ASSERT_EQ(capture.push(frame), kFrameSamples);
    }

    // Waits for no time at all, so it reports the present state. A successful poll also takes the
    // signal: a test can poll after one frame and then see whether the next frame signalled again.
    bool poll_frame_ready() {
        platform::Waitable* handles[] = {frame_ready.get()};
        return machine->platform().sync.wait_any(handles, base::Duration::zero()).kind ==
               platform::WaitOutcome::Kind::Signalled;
    }
};

TEST_F(DspWorkerTest, StartUpLogsLoadsAndSignalsReadiness) {
    // The default loader has no model to give. Start-up must still finish and report ready, with
    // the processor inactive and audio passing through.
    make();
    EXPECT_TRUE(ready->load());
    EXPECT_EQ(log.count(logging::Level::Info, kDspLogTarget, "Audio DSP worker started"), 1u);
    EXPECT_EQ(log.count(logging::Level::Info, kDspLogTarget, "Audio DSP worker loaded and ready"), 1u);
    EXPECT_EQ(log.count(logging::Level::Warn, kNoiseLogTarget,
                        "NoiseCancellation: model load failed (non-fatal); continuing in bypass mode"),
              1u);
    EXPECT_FALSE(worker->processor().is_active());
}

TEST_F(DspWorkerTest, WithAModelInUseTheAudioIsDelayedSixFramesAndTheModelFeedsTheMeters) {
    loader = fake_model();
    // Must be set before make(), which copies it into the worker's configuration.
    vad_enabled = true;  // observation alone: the model runs without changing the audio
    make();
    ASSERT_TRUE(worker->processor().is_active());
    start_session(1);
    consumers->store(kConsumerMainSpectrum);
    // Eight frames and the lead-in come to 9 x 480 = 4320 samples. They are all left in the
    // processed ring until the loop is over, so none may be dropped for lack of room.
    constexpr std::size_t kFrames = 8;  // with the lead-in, within the ring
    std::size_t model_frames = 0;
    for (std::size_t i = 0; i < kFrames; ++i) {
        feed(static_cast<std::int16_t>(1000 * (i + 1)));
        worker->process_frame();
        // The two meter feeds exclude each other: an active model supplies its own frames in place
        // of the raw ones.
        EXPECT_FALSE(raw.receiver.try_recv()) << "no raw frames while the model is in use";
        if (auto frame = model.receiver.try_recv()) {
            EXPECT_TRUE(std::holds_alternative<ModelVisualizationFrame>(*frame));
            ++model_frames;
        }
    }
    EXPECT_GT(model_frames, 0u);
    std::vector<std::int16_t> out((kFrames + 1) * kFrameSamples);
    ASSERT_EQ(processed.pop(out), out.size());
    for (std::size_t n = 0; n < kFrames * kFrameSamples; ++n) {
        const std::size_t frame = n / kFrameSamples;
        // Six frames of silence come first, then the input from its start: frame 6 carries the
        // 1000 that was fed first and frame 7 the 2000. The trip through float divides by 32768,
        // multiplies by 32767 and truncates, so 1000 comes out as 999.
        const std::int16_t expected =
            frame < 6 ? 0 : static_cast<std::int16_t>(1000.0f * static_cast<float>(frame - 5) / 32768.0f * 32767.0f);
        // The offset of one frame skips the session's lead-in, which comes on top of the model's
        // six frames of delay.
        ASSERT_EQ(out[kFrameSamples + n], expected) << n;
    }

    // Observation off: nothing is in use and the next frame passes at once.
    ASSERT_TRUE(commands.first.send(DspCommand{DspCommand::SetVadEnabled{false}}));
    // One cycle takes the queued command. The ring was emptied above, so the next frame popped has
    // to be the 3000 fed now, as 2999, and none of the frames the delay was still holding.
    ASSERT_TRUE(worker->cycle());
    EXPECT_FALSE(worker->processor().is_active());
    feed(3000);
    worker->process_frame();
    std::array<std::int16_t, kFrameSamples> now{};
    ASSERT_EQ(processed.pop(now), kFrameSamples);
    EXPECT_EQ(now[0], static_cast<std::int16_t>(3000.0f / 32768.0f * 32767.0f));
}

TEST_F(DspWorkerTest, AFrameAllocatesNothingAndTakesNoLockWhileItFeedsTheMeters) {
    {
        // Proves that the counter works before a count of zero is relied on; a counter that saw
        // nothing would let the test pass for the wrong reason.
        ostrelle::testing::LockCount sees;
        std::mutex m;
        m.lock();
        m.unlock();
        EXPECT_EQ(sees.locks(), 1u) << "the counter sees this thread's locks";
    }
    // The simulated machine's event locks its kernel where the system's SetEvent would not; the
    // frame is counted without it.
    signal_frames = false;
    make();
    start_session(1);
    consumers->store(kConsumerMainSpectrum | kConsumerWidgetLevel);
    // These frames run before the counters exist, so the session's lead-in stays out of this
    // measurement; the next test covers it.
    for (int i = 0; i < 3; ++i) {  // lead-in and first offers
        feed(100);
        worker->process_frame();
        (void)raw.receiver.try_recv();
        processed.discard();
    }
    std::size_t offered = 0;
    ostrelle::testing::AllocationCount allocations;
    ostrelle::testing::LockCount locks;
    for (int i = 0; i < 50; ++i) {
        feed(static_cast<std::int16_t>(i));
        worker->process_frame();
        // Emptying the ring after each frame keeps room for the next. A full ring would drop
        // frames, and the path that pushes them would go unmeasured.
        processed.discard();
        // Taking the frame also frees the slot, without which the worker could not offer the next
        // one.
        if (raw.receiver.try_recv()) ++offered;
    }
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(allocations.frees(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
    // Fifty consecutive frames hold ten groups of five with two offers each, wherever in a group
    // the count begins, so the three frames above don't change the result.
    EXPECT_EQ(offered, 20u) << "two frames in five";
}

// The frames around the moments that change the worker's state: the first frame of a session
// (with its lead-in), the first after a switch to a new session, and the frames of a mute fade.
TEST_F(DspWorkerTest, FramesAroundASessionStartASwitchAndTheMuteFadeAllocateNothingAndTakeNoLock) {
    signal_frames = false;  // the simulated event locks its kernel where the system's would not
    make();
    consumers->store(kConsumerMainSpectrum | kConsumerWidgetLevel);
    // The action in before runs outside the counters: building rings and handling commands may
    // allocate, while the frames that follow may not.
    struct Case {
        const char* moment;
        std::function<void()> before;
        int frames;
    };
    // The rows share one worker and depend on their order: the fade in needs the mute left by the
    // row before it. Two frames per row cover the one that carries the change and the one after
    // it, when the state has settled.
    const Case cases[] = {
        {"first frame of a session", [this] { start_session(1); }, 2},
        {"device switch: a new session", [this] { start_session(2); }, 2},
        {"mute fade out", [this] { EXPECT_FALSE(worker->handle_command(DspCommand{DspCommand::SetMuted{true}})); }, 2},
        {"mute fade in", [this] { EXPECT_FALSE(worker->handle_command(DspCommand{DspCommand::SetMuted{false}})); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        c.before();
        for (int i = 0; i < c.frames; ++i) {
            feed(static_cast<std::int16_t>(1000 + i));
            // Both counters live for one round only and start after the feed, so they see little
            // besides process_frame.
            ostrelle::testing::AllocationCount allocations;
            ostrelle::testing::LockCount locks;
            worker->process_frame();
            EXPECT_EQ(allocations.allocations(), 0u);
            EXPECT_EQ(allocations.frees(), 0u);
            EXPECT_EQ(locks.locks(), 0u);
            // A dropped frame would also show no allocation and no lock, so the counts mean
            // something only when output has arrived.
            EXPECT_GT(processed.available(), 0u) << "the frame was pushed";
            processed.discard();
            (void)raw.receiver.try_recv();
        }
    }
    // The fade takes one frame, so after the two frames of the last row the worker must be fully
    // unmuted again.
    EXPECT_EQ(worker->fade(), (MuteFade{State::Unmuted, 0}));
}

TEST_F(DspWorkerTest, TheFirstFrameOfASessionIsPrimedWithSilence) {
    make();
    start_session(7);
    feed(321);
    worker->process_frame();
    // Room for two frames, as the first frame of a session puts one frame of silence ahead of
    // itself in the ring.
    std::vector<std::int16_t> out(2 * kFrameSamples);
    ASSERT_EQ(processed.pop(out), 2 * kFrameSamples);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kFrameSamples, [](std::int16_t s) { return s == 0; }));
    // Pass-through: 321 / 32768 back to 16 bits by truncation is 320.
    EXPECT_TRUE(std::all_of(out.begin() + kFrameSamples, out.end(), [](std::int16_t s) { return s == 320; }));
    // The generation is published with the first pushed frame, which tells a reader which session
    // the samples in the ring belong to.
    EXPECT_EQ(processed_generation->load(), 7u);
    EXPECT_TRUE(poll_frame_ready());
    feed(321);
    worker->process_frame();
    // The ring was emptied by the pop above, so one frame here means that the second push brought
    // no silence with it.
    EXPECT_EQ(processed.available(), kFrameSamples) << "priming once per session";
}

TEST_F(DspWorkerTest, WithLittleRoomPrimingIsSkippedAndWithoutRoomTheFrameIsDropped) {
    make();
    // Lead-in and frame together need 960 samples. With room for 700 the silence is given up and
    // the frame kept, so audio takes precedence over the cushion.
    start_session(3, 700);
    feed(100);
    worker->process_frame();
    EXPECT_EQ(processed.available(), kFrameSamples) << "700 free: no lead-in";
    EXPECT_TRUE(poll_frame_ready());

    // One sample short of a frame: the frame is dropped whole, not cut to fit.
    start_session(4, 479);
    feed(100);
    worker->process_frame();
    EXPECT_EQ(processed.available(), 0u);
    // The previous session already processed a frame, so a count of one also shows that the
    // counter starts again with each session.
    EXPECT_EQ(worker->frame_counter(), 1u) << "a dropped frame still counts";
    // Still the generation of the session before, since nothing from session 4 has reached the
    // ring. For the same reason the event below stays quiet.
    EXPECT_EQ(processed_generation->load(), 3u);
    EXPECT_FALSE(poll_frame_ready());
}

TEST_F(DspWorkerTest, LevelAndFeedFollowTheConsumers) {
    make();
    start_session(1);
    // No consumer: the level keeps its value and nothing is offered.
    std::array<std::int16_t, kFrameSamples> loud = constant(0);
    // A single full-scale sample in a silent frame shows that the level is a peak of absolute
    // values; an average would be close to zero.
    loud[17] = -32768;
    capture.push(loud);
    worker->process_frame();
    EXPECT_EQ(level->load(), 0.5f);
    EXPECT_FALSE(raw.receiver.try_recv());
    // Widget only: level, no frames.
    consumers->store(kConsumerWidgetLevel);
    capture.push(loud);
    worker->process_frame();
    // The level is measured on the output: -32768 becomes -1.0 as a float and -32767 back in 16
    // bits, giving 32767/32768 and not 1.
    EXPECT_EQ(level->load(), 32767.0f / 32768.0f) << "-32768 passes through as -32767";
    EXPECT_FALSE(raw.receiver.try_recv());
    feed(0);
    worker->process_frame();
    // One silent frame brings the level straight to zero, so the worker neither holds nor decays
    // the peak.
    EXPECT_EQ(level->load(), 0.0f);

    // Main spectrum: frames 0 and 1 of every five are offered (when the slot is free).
    start_session(2);
    // The new session has set the frame count back to 0, which makes the loop index below equal to
    // the worker's own count. Offers then fall where i % 5 is 0 or 1.
    consumers->store(kConsumerMainSpectrum);
    std::vector<std::uint32_t> offered;
    for (std::uint32_t i = 0; i < 8; ++i) {
        feed(static_cast<std::int16_t>(i + 1));
        worker->process_frame();
        if (auto frame = raw.receiver.try_recv()) {
            offered.push_back(i);
            const auto& r = std::get<RawVisualizationFrame>(*frame);
            // The meter receives the samples as captured: an input of 1 is still 1 here, while the
            // output conversion would truncate it to 0.
            EXPECT_EQ(r.input[0], static_cast<std::int16_t>(i + 1));
            EXPECT_FALSE(r.active);
        }
    }
    EXPECT_EQ(offered, (std::vector<std::uint32_t>{0, 1, 5, 6}));
}

TEST_F(DspWorkerTest, SessionStartWhileMutedIsSilentAndCommandsComeBeforeTheBurst) {
    // Starts in the Muted state and not in a fade, so not even the beginning of the first frame
    // may be heard.
    make(/*muted=*/true);
    start_session(5);
    feed(5000);
    worker->process_frame();
    std::vector<std::int16_t> out(2 * kFrameSamples);
    processed.pop(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));

    // Unmute queued with two frames waiting: applied before the first of them.
    feed(4800);
    feed(4800);
    ASSERT_TRUE(commands.first.send(DspCommand{DspCommand::SetMuted{false}}));
    // A cycle that finds a command handles it and leaves the audio for the next one. If the frames
    // went first, both would come out silent and the checks on the burst would fail.
    ASSERT_TRUE(worker->cycle());  // the command
    ASSERT_TRUE(worker->cycle());  // the burst
    std::vector<std::int16_t> burst(2 * kFrameSamples);
    ASSERT_EQ(processed.pop(burst), 2 * kFrameSamples);
    EXPECT_EQ(burst[0], 0);
    // Halfway through the fade in the gain is 240/480, so 4800 becomes 2400 and, after the float
    // conversion, 2399. The second frame is at full gain and gives 4799.
    EXPECT_EQ(burst[240], static_cast<std::int16_t>(4800 * 0.5f * 32767.0f / 32768.0f));
    EXPECT_EQ(burst[kFrameSamples], static_cast<std::int16_t>(4800.0f / 32768.0f * 32767.0f));

    ASSERT_TRUE(commands.first.send(DspCommand{DspCommand::Shutdown{}}));
    // False is the signal to leave the loop; a thread running the worker calls cycle() until it
    // gets it.
    EXPECT_FALSE(worker->cycle());
}

TEST_F(DspWorkerTest, EndSessionKeepsTheMuteAndAClosedCommandChannelEndsTheWorker) {
    make();
    start_session(9);
    ASSERT_TRUE(commands.first.send(DspCommand{DspCommand::SetMuted{true}}));
    auto [reply, answer] = base::oneshot<Unit>();
    ASSERT_TRUE(commands.first.send(DspCommand{DspCommand::EndSession{std::move(reply)}}));
    // Two commands are queued and each cycle takes one, so the mute is applied before the session
    // ends.
    ASSERT_TRUE(worker->cycle());
    ASSERT_TRUE(worker->cycle());
    EXPECT_TRUE(answer.try_recv());
    EXPECT_FALSE(worker->has_session());
    // No frame was processed after the request, so the fade still stands at its start. Ending a
    // session drops the rings but must not reset the mute the user chose.
    EXPECT_EQ(worker->fade(), (MuteFade{State::FadingOut, 0}));
    // Nothing to do: the idle wait ends on the bell without the clock moving, and takes the ring.
    wake->ring();
    EXPECT_TRUE(worker->cycle());
    // The cycle must use up the ring that woke it; one left over would end the next wait with no
    // work to do.
    EXPECT_FALSE(wake->try_take());
    commands.first = {};
    EXPECT_FALSE(worker->cycle()) << "every sender gone";
}

// At rest (no session, no command) the worker sleeps however far the clock moves; a command, a
// capture block and the end of the command senders each end the rest.
TEST_F(DspWorkerTest, AtRestTheWorkerWakesOnlyForWork) {
    make();
    start_session(3);
    // Counted on the worker's thread and read on this one, hence atomic. The session is started
    // before the thread, because handle_command and cycle() may not run at the same time on one
    // worker.
    std::atomic<std::uint64_t> cycles{0};
    std::thread thread([this, &cycles] {
        while (worker->cycle()) cycles.fetch_add(1);
    });
    // Waits until the threads have come to rest, so that the counts are read after the worker has
    // done whatever it was going to do. An ASSERT inside a lambda leaves the lambda only, not the
    // test.
    const auto quiet = [] { ASSERT_TRUE(ostrelle::testing::wait_until_quiet()); };
    quiet();
    const std::uint64_t resting = cycles.load();
    // Moves the clock by 200 x 5 ms = 1 s in small steps and settles after each one, so a periodic
    // timeout in the idle wait would show up as extra cycles.
    for (int i = 0; i < 200; ++i) {
        clock.advance(5ms);
        quiet();
    }
    EXPECT_EQ(cycles.load(), resting) << "a second of rest without a wake-up";

    feed(1000);
    wake->ring();  // as the capture callback does after a block
    quiet();
    EXPECT_EQ(processed.available(), 2 * kFrameSamples) << "the lead-in and the block";
    // Read after the block has been handled, so that the increase checked below can only come from
    // the command.
    const std::uint64_t after_block = cycles.load();
    EXPECT_GT(after_block, resting);

    // A command sent on the channel alone (no bell rung by the sender) ends the rest too.
    ASSERT_TRUE(commands.first.send(DspCommand{DspCommand::SetMuted{true}}));
    quiet();
    EXPECT_GT(cycles.load(), after_block);

    commands.first = {};
    thread.join();  // every sender gone: the worker ends
    // Read once the worker's thread has ended: its state is its own while it runs.
    EXPECT_EQ(worker->fade(), (MuteFade{State::FadingOut, 0}));
}

// Here the handle runs the worker on threads of its own, so the tests go through its public calls
// and the log and can't look at the worker's state.
class DspHandleTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    logging::LogCapture log;

    // Each call creates its own shared objects and event, so two workers in one test don't share a
    // level or a generation.
    DspWorkerConfig config() {
        DspWorkerConfig c;
        c.model_loader = no_model();
        c.output_level = std::make_shared<std::atomic<float>>(0.0f);
        c.metrics = std::make_shared<MetricsCell>();
        c.visualization_consumers = std::make_shared<std::atomic<std::uint32_t>>(0);
        c.processed_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        c.frame_ready = wake::create_frame_ready_event(machine->platform().sync).value();
        return c;
    }
};

TEST_F(DspHandleTest, ASessionCarriesFramesThroughTheThread) {
    auto handle = spawn_dsp_worker(config(), machine->platform());
    ASSERT_TRUE(handle) << handle.error().chain();
    auto capture_ring = base::make_sample_ring();
    auto processed_ring = base::make_sample_ring();
    // Both ring ends pass to the worker, while the test keeps the capture producer and the
    // processed consumer. The call succeeds once the worker has replied.
    ASSERT_TRUE(handle->start_dsp_session(1, std::move(capture_ring.consumer), std::move(processed_ring.producer)));
    EXPECT_TRUE(handle->ready()) << "the reply comes after start-up";
    auto waker = handle->capture_wake();
    const auto frame = constant(1000);
    // The samples go in before the bell is rung. The other way round, the worker could wake, find
    // nothing and go back to sleep with the block still waiting.
    capture_ring.producer.push(frame);
    waker->ring();
    // The worker runs in real time, so the test polls until the lead-in and the frame have
    // arrived. The limit of 5000 rounds turns a stuck worker into a failed check below instead of
    // a test that hangs.
    for (int i = 0; i < 5000 && processed_ring.consumer.available() < 2 * kFrameSamples; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(processed_ring.consumer.available(), 2 * kFrameSamples);
    handle->end_dsp_session();
    handle->shutdown_dsp_worker();
    EXPECT_EQ(log.count(logging::Level::Info, kDspLogTarget, "Audio DSP worker stopped"), 1u);
    // After shutdown no thread is left to reply, so starting a session has to fail at once with an
    // error and not wait for an answer.
    EXPECT_EQ(handle->start_dsp_session(2, base::make_sample_ring().consumer, base::make_sample_ring().producer)
                  .error()
                  .message(),
              "audio DSP worker is not running");
    handle->end_dsp_session();  // returns at once
    // Shutting down a second time must be harmless, because a handle that was stopped explicitly
    // is still destroyed later. The unchanged count shows that the worker was not stopped twice.
    handle->shutdown_dsp_worker();
    EXPECT_EQ(log.count(logging::Level::Info, kDspLogTarget, "Audio DSP worker stopped"), 1u) << "joined once";
}

TEST_F(DspHandleTest, DroppingTheHandleStopsBothThreads) {
    { auto handle = spawn_dsp_worker(config(), machine->platform()).value(); }
    // The log is read directly after the handle's scope ends, so destruction has to wait for the
    // worker to finish and not merely ask it to.
    EXPECT_EQ(log.count(logging::Level::Info, kDspLogTarget, "Audio DSP worker stopped"), 1u);
}

TEST_F(DspHandleTest, AThreadThatCannotStartIsAnError) {
    // Each round refuses one of the two threads by name, and the error must say which one it was.
    // Either refusal fails the whole spawn; no handle is returned with half of its threads.
    for (const std::string refused : {"audio-visualization", "audio-dsp"}) {
        SCOPED_TRACE(refused);
        machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on(refused), 8);
        auto handle = spawn_dsp_worker(config(), machine->platform());
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().message(), refused == "audio-dsp" ? "Failed to spawn audio DSP worker"
                                                                    : "Failed to spawn audio visualization worker");
    }
}

}  // namespace
}  // namespace ostrelle::audio
