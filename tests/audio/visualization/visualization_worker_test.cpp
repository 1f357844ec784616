/*
 * Turns audio frames into meter values and checks when a worker publishes them. A frame enters
 * through a slot's sender, the worker takes it at a tick, analyses it and stores the result in a
 * shared cell, which is read under its mutex wherever another thread may write it. Many tests call
 * `wake` directly with chosen time points, so the 50 ms schedule is exact and needs no sleeping.
 * The others run the real thread, which must be told to shut down before it can be joined.
 */
#include "audio/visualization/visualization_worker.h"

#include <chrono>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "platform/native_platform.h"
#ifndef _WIN32
#include <atomic>
#include <thread>

#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "support/quiescence.h"
#endif

namespace ostrelle::audio::visualization {
namespace {

using namespace std::chrono_literals;

// Makes one frame of a sine at 48 kHz with separate input and output amplitudes, both in phase. At
// the default 1000 Hz a period is 48 samples. The cast cuts towards zero, so small amplitudes lose
// a little level.
RawVisualizationFrame raw_frame(std::int16_t amplitude_in, std::int16_t amplitude_out, float hz = 1000.0f) {
    RawVisualizationFrame f;
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        const float s = std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(n) / 48000.0f);
        f.input[n] = static_cast<std::int16_t>(static_cast<float>(amplitude_in) * s);
        f.output[n] = static_cast<std::int16_t>(static_cast<float>(amplitude_out) * s);
    }
    return f;
}

// Silence is exactly zero at every output, not a small floor value, so the comparisons can be
// exact. `in_use` only says that a frame was analysed, which is why it is true here.
TEST(FrameAnalysis, DigitalSilenceShowsNothingButIsInUse) {
    FrameAnalysis analysis;
    const AudioMetrics m = analysis.analyse(raw_frame(0, 0));
    EXPECT_TRUE(m.in_use);
    EXPECT_FALSE(m.active);
    EXPECT_EQ(m.input_level, 0.0f);
    EXPECT_EQ(m.output_level, 0.0f);
    EXPECT_EQ(m.reduction_db, 0.0f);
    EXPECT_EQ(m.input_spectrum, BandSpectrum{});
    EXPECT_EQ(m.output_spectrum, BandSpectrum{});
    EXPECT_EQ(m.reduction_spectrum, BandSpectrum{});
    EXPECT_FALSE(m.vad_probability.has_value());
    EXPECT_FALSE(m.vad_gate_open.has_value());
}

TEST(FrameAnalysis, AFullScaleToneRemovedShowsTheLargestReductionInItsBand) {
    FrameAnalysis analysis;
    // The analysis keeps history between frames. This first result is dropped so that the second
    // frame is measured with tone behind it rather than an empty history.
    analysis.analyse(raw_frame(32767, 0));
    const AudioMetrics m = analysis.analyse(raw_frame(32767, 0));
    EXPECT_EQ(m.input_level, 1.0f);  // 4 × 0.707 clamps
    EXPECT_EQ(m.output_level, 0.0f);
    // With a silent output the ratio of input to output has no finite value, so the expected
    // reduction is the 60 dB limit, shown as 1.0 in the band.
    EXPECT_EQ(m.reduction_db, 60.0f);
    EXPECT_EQ(m.reduction_spectrum[11], 1.0f) << "1 kHz is bin 20, in band 11";
    EXPECT_GT(m.input_spectrum[11], 0.9f);
}

TEST(FrameAnalysis, ModelFramesCarryTheirVoiceActivityAndTheirSpectrum) {
    FrameAnalysis analysis;
    ModelVisualizationFrame f;
    f.spectrum[20] = {0.5f, 0.0f};  // band 11 of the input only
    f.active = true;
    AudioMetrics m = analysis.analyse(VisualizationFrame(f));
    EXPECT_TRUE(m.active);
    EXPECT_FALSE(m.vad_probability.has_value());
    EXPECT_FALSE(m.vad_gate_open.has_value());
    // The power is 0.5² = 0.25, and 0.25 / 4 = 0.0625 is about -12.04 dB. On the scale from -80 dB
    // to 0 dB that is 67.96 / 80, about 0.85.
    EXPECT_NEAR(m.input_spectrum[11], (10.0f * std::log10(0.25f / 4.0f) + 80.0f) / 80.0f, 1e-5f);
    EXPECT_EQ(m.output_spectrum[11], 0.0f);
    EXPECT_EQ(nlohmann::to_string(to_json(m)["vadProbability"]), "null");
    f.vad_probability = 0.8f;
    // A closed gate has to arrive as a known false; the frame above, without a probability, left
    // the gate unset.
    f.gate_open = false;
    m = analysis.analyse(VisualizationFrame(f));
    EXPECT_EQ(m.vad_probability, std::optional<float>(0.8f));
    EXPECT_EQ(m.vad_gate_open, std::optional<bool>(false));
}

// The worker is declared last because it takes the receivers out of both slots and its start time
// from the clock. Afterwards only the senders are of use to a test. The clock is never advanced:
// tests add offsets to its time and pass them to `wake`.
struct WorkerFixture {
    base::ManualClock clock;
    std::shared_ptr<MetricsCell> cell = std::make_shared<MetricsCell>();
    platform::Handover<VisualizationFrame> raw = visualization::make_visualization_slot();
    platform::Handover<VisualizationFrame> model = visualization::make_visualization_slot();
    VisualizationWorker worker{std::move(raw.receiver), std::move(model.receiver), cell, clock.now()};

    // Copies the metrics under the lock, so each call is a separate snapshot and several
    // expectations in a row may in principle see different ones.
    AudioMetrics published() {
        std::lock_guard<std::mutex> lock(cell->mutex);
        return cell->metrics;
    }
};

// A raw frame carries no voice activity, so the probability of 0.25 can only come from the model
// frame.
TEST(VisualizationWorker, AnalysesTheModelFrameWhenBothWaitAtATick) {
    WorkerFixture f;
    ModelVisualizationFrame model;
    model.active = true;
    model.vad_probability = 0.25f;
    ASSERT_TRUE(f.raw.sender.try_send(raw_frame(1000, 1000)));
    ASSERT_TRUE(f.model.sender.try_send(model));
    // A wake before the deadline must leave the waiting frames alone, or the tick at 50 ms would
    // have nothing to show.
    f.worker.wake(f.clock.now() + 10ms);
    EXPECT_FALSE(f.published().in_use) << "not yet: the tick is 50 ms after the start";
    f.worker.wake(f.clock.now() + 50ms);
    EXPECT_TRUE(f.published().in_use);
    EXPECT_TRUE(f.published().active);
    EXPECT_EQ(f.published().vad_probability, std::optional<float>(0.25f));
}

TEST(VisualizationWorker, ATickWithoutAFrameKeepsTheMetersAndALateTickReanchors) {
    WorkerFixture f;
    ASSERT_TRUE(f.raw.sender.try_send(raw_frame(1000, 500)));
    const base::TimePoint start = f.clock.now();
    f.worker.wake(start + 50ms);
    const AudioMetrics first = f.published();
    ASSERT_TRUE(first.in_use);
    EXPECT_EQ(f.worker.deadline(), start + 100ms);
    f.worker.wake(start + 100ms);
    // The slot is empty at this tick, and the last metrics stay instead of falling back to the
    // default.
    EXPECT_EQ(f.published(), first);
    // 70 ms late: the next deadline is 50 ms after this tick, not 150 ms after the start.
    f.worker.wake(start + 220ms);
    EXPECT_EQ(f.worker.deadline(), start + 270ms);
}

TEST(VisualizationWorker, ResetShowsTheDefaultUntilTheNextFrameWhichMeetsEmptyHistories) {
    WorkerFixture f;
    const base::TimePoint start = f.clock.now();
    ASSERT_TRUE(f.raw.sender.try_send(raw_frame(20000, 20000)));
    f.worker.wake(start + 50ms);
    ASSERT_TRUE(f.published().in_use);
    ASSERT_TRUE(f.raw.sender.try_send(raw_frame(5000, 5000, 300.0f)));  // dropped by the reset
    f.worker.reset(start + 70ms);
    EXPECT_EQ(f.published(), AudioMetrics{});
    f.worker.wake(start + 120ms);
    EXPECT_EQ(f.published(), AudioMetrics{}) << "nothing new arrived";
    ASSERT_TRUE(f.raw.sender.try_send(raw_frame(3000, 1000)));
    f.worker.wake(start + 170ms);
    // A new analysis has no history, so equality with it shows that neither the 20000 tone nor the
    // dropped 300 Hz frame left a trace in the worker.
    FrameAnalysis fresh;
    EXPECT_EQ(f.published(), fresh.analyse(raw_frame(3000, 1000)));
}

// With no frames the worker has nothing to show: after a tick that found none it rests, and the
// frame that ends the rest is shown at once, as a late tick would show it.
TEST(VisualizationWorker, AfterATickWithoutAFrameItRestsUntilOneArrives) {
    base::ManualClock clock;
    auto cell = std::make_shared<MetricsCell>();
    auto bell = std::make_shared<platform::Doorbell>();
    // Both slots share one bell, so a single waiting thread can be woken by a frame of either
    // kind.
    auto raw = make_visualization_slot(bell);
    auto model = make_visualization_slot(bell);
    VisualizationWorker worker{std::move(raw.receiver), std::move(model.receiver), cell, clock.now()};
    const base::TimePoint start = clock.now();
    worker.wake(start + 50ms);
    EXPECT_TRUE(worker.resting());
    // Passing many missed periods without a frame must not end the rest.
    worker.wake(start + 10s);
    EXPECT_TRUE(worker.resting());
    (void)bell->try_take();
    ModelVisualizationFrame frame;
    frame.active = true;
    ASSERT_TRUE(model.sender.try_send(frame));
    EXPECT_TRUE(bell->try_take()) << "the frame rings the bell the resting thread waits on";
    // The rest ended 5 ms after the last wake, and the schedule starts again from here: 10.005 s
    // plus 50 ms gives the deadline of 10.055 s.
    worker.wake(start + 10s + 5ms);
    EXPECT_FALSE(worker.resting());
    EXPECT_TRUE(cell->metrics.active) << "shown at once";
    EXPECT_EQ(worker.deadline(), start + 10s + 55ms);
}

#ifndef _WIN32
// The thread: ten seconds without frames cost it no wake-up after the first empty tick; a frame
// and a command still reach it.
TEST(VisualizationWorker, TheThreadSleepsWhileNoFramesCome) {
    // Counts how often the worker enters a timed wait and leaves the waiting to the manual clock.
    // A thread that stays asleep adds nothing to the count. The counter is atomic because the
    // worker raises it while the test reads it.
    class CountingClock final : public base::Clock {
    public:
        base::TimePoint now() const override { return manual.now(); }
        bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::TimePoint deadline,
                        const std::function<bool()>& ready) override {
            ++waits;
            return manual.wait_until(lock, cv, deadline, ready);
        }
        base::ManualClock manual;
        std::atomic<int> waits{0};
    } clock;
    auto cell = std::make_shared<MetricsCell>();
    auto bell = std::make_shared<platform::Doorbell>();
    auto raw = make_visualization_slot(bell);
    auto model = make_visualization_slot(bell);
    auto [control_tx, control_rx] = base::bounded<VisualizationControl>(1);
    // The control receiver is moved into the lambda, which must be `mutable` so that it can be
    // moved on. The slots are captured by reference, so their senders stay usable in the test.
    std::thread thread([&, rx = std::move(control_rx)]() mutable {
        run_visualization_worker(std::move(rx),
                                 VisualizationWorker(std::move(raw.receiver), std::move(model.receiver), cell, clock.now()),
                                 clock);
    });
    // The worker reads its start time on its own thread. Advancing before it has settled would
    // shift its first tick.
    ASSERT_TRUE(ostrelle::testing::wait_until_quiet());
    clock.manual.advance(50ms);  // the first tick: no frame
    ASSERT_TRUE(ostrelle::testing::wait_until_quiet());
    // The baseline is taken after the empty tick, since the waits up to that point are allowed.
    const int waits = clock.waits.load();
    // 200 steps of 50 ms make ten seconds. Settling after each step gives a worker that still
    // ticked the chance to wake every time, so its waits could not merge into one.
    for (int i = 0; i < 200; ++i) {
        clock.manual.advance(50ms);
        ASSERT_TRUE(ostrelle::testing::wait_until_quiet());
    }
    EXPECT_EQ(clock.waits.load() - waits, 0) << "wake-ups in ten seconds without frames";

    // The clock does not move after this send, so only the frame itself can wake the thread.
    ASSERT_TRUE(raw.sender.try_send(raw_frame(1000, 1000)));
    ASSERT_TRUE(ostrelle::testing::wait_until_quiet());
    {
        std::lock_guard<std::mutex> lock(cell->mutex);
        EXPECT_TRUE(cell->metrics.in_use) << "a frame ends the rest";
    }
    ASSERT_TRUE(control_tx.send(VisualizationControl{VisualizationControl::Shutdown{}}));
    thread.join();
}
#endif

// The cell starts with `in_use` set, so a cleared flag proves that the reset ran. It is read right
// after `reset()` returns, which holds only if that call waits for the worker to finish the reset.
TEST(VisualizationWorker, TheThreadAnswersResetAndStopsOnShutdown) {
    auto cell = std::make_shared<MetricsCell>();
    auto [raw_tx, raw_rx] = visualization::make_visualization_slot();
    auto [model_tx, model_rx] = visualization::make_visualization_slot();
    {
        std::lock_guard<std::mutex> lock(cell->mutex);
        cell->metrics.in_use = true;
    }
    auto handle = spawn_visualization_worker(std::move(raw_rx), std::move(model_rx), cell, ostrelle::testing::native_platform());
    ASSERT_TRUE(handle) << handle.error().chain();
    handle->reset();
    {
        std::lock_guard<std::mutex> lock(cell->mutex);
        EXPECT_FALSE(cell->metrics.in_use);
    }
    handle->shutdown();
    handle->reset();  // after the end: returns at once
}

#ifndef _WIN32
TEST(VisualizationWorker, ARefusedThreadIsReported) {
    auto sim = platform::sim::SimMachine::create(base::steady_clock());
    ASSERT_TRUE(sim);
    auto [raw_tx, raw_rx] = visualization::make_visualization_slot();
    auto [model_tx, model_rx] = visualization::make_visualization_slot();
    (*sim)->faults().fail_next(platform::sim::SimThreads::kSpawn.on("audio-visualization"), platform::sim::errors::kNotEnoughMemory);
    auto handle = spawn_visualization_worker(std::move(raw_rx), std::move(model_rx), std::make_shared<MetricsCell>(),
                                             (*sim)->platform());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), "Failed to spawn audio visualization worker");
    // The message is fixed text, so the system's own error has to be kept as its cause.
    ASSERT_NE(handle.error().cause(), nullptr);
}
#endif

}  // namespace
}  // namespace ostrelle::audio::visualization
