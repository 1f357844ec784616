// The real-time steps of the audio road: the capture callback per 10 ms block, the DSP worker's
// pass-through frame, the engine's write pass; each reports its heap allocations per call
// (expected 0), the capture callback its locks per call too (expected 0, its wake included). And
// the end-to-end latency through the real driver on the simulated machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>

#include "audio/capture_callback.h"
#include "audio/dsp/dsp_worker.h"
#include "audio/engine.h"
#include "platform/sim/sim_machine.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;

// Turns a benchmark's summed allocations into a per-call figure: kAvgIterations divides the sum by
// the iteration count, so 5 allocations over 1000 calls read 0.005 and even a rare one shows. The
// callers build a fresh AllocationCount in each iteration and read it straight after the measured
// call, which keeps set-up and draining out of the sum.
void report_allocations(benchmark::State& state, std::size_t allocations) {
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// Feeds one prepared block to the callback again and again, with this thread also playing the
// consumer. The callback owns the ring's producer end, while the consumer end and the doorbell
// stay reachable here so that both can be emptied between calls.
void BM_CaptureCallbackBlock(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    const auto format = static_cast<SampleFormat>(state.range(2));
    base::ManualClock clock;
    auto machine = platform::sim::SimMachine::create(clock).value();
    auto requested = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto ring = base::make_sample_ring();
    auto wake = std::make_shared<platform::Doorbell>();
    CaptureCallbackState callback(1, requested, machine->platform().mmcss, channels, format,
                                  create_resampler(rate).value(), std::move(ring.producer), wake);
    // Counts samples over all channels, not frames: 44100 Hz stereo gives 441 * 2 = 882 samples
    // for 10 ms.
    const std::size_t samples = std::size_t{rate} / 100 * channels;
    // Setting each byte to 1 makes every 16-bit sample 0x0101, that is 257, so the callback works
    // on non-zero input. The block below points into this vector, which therefore has to outlive
    // it.
    std::vector<std::byte> bytes(samples * platform::sample_format_bytes(format), std::byte{1});
    const platform::InputBlock block{bytes.data(), samples, format, channels};
    // One call before the loop keeps whatever the callback sets up on its first block out of the
    // counts.
    callback.on_block(block);
    std::size_t allocations = 0;
    std::size_t locks = 0;
    for (auto _ : state) {
        testing::AllocationCount counter;
        testing::LockCount lock_counter;
        callback.on_block(block);
        // Both counts are read before the ring and the bell are emptied, so the consumer's own
        // allocations and locks are left out. Its time is still inside the timed loop.
        allocations += counter.allocations();
        locks += lock_counter.locks();
        // Without this the ring would fill up after some iterations, and later calls would measure
        // a full ring instead of a normal hand-over.
        ring.consumer.discard();
        (void)wake->try_take();  // as the worker would, so that each block rings a quiet bell
    }
    report_allocations(state, allocations);
    state.counters["locks_per_call"] =
        benchmark::Counter(static_cast<double>(locks), benchmark::Counter::kAvgIterations);
}
// The four cases give blocks of 480, 882, 1920 and 960 samples, covering mono and stereo, three
// sample formats and three device rates.
BENCHMARK(BM_CaptureCallbackBlock)
    ->Args({48000, 1, static_cast<int>(SampleFormat::I16)})
    ->Args({44100, 2, static_cast<int>(SampleFormat::I16)})
    ->Args({96000, 2, static_cast<int>(SampleFormat::F32)})
    ->Args({48000, 2, static_cast<int>(SampleFormat::U16)});

// Drives the worker by direct calls on the benchmark's thread, so the allocation counter sees the
// worker's own work. The benchmark keeps the opposite ends of both rings: it pushes captured
// samples in and throws the processed ones away.
void BM_DspPassThroughFrame(benchmark::State& state) {
    base::ManualClock clock;
    auto machine = platform::sim::SimMachine::create(clock).value();
    DspWorkerConfig config;
    // No model: the frame the worker passes through when nothing is switched on or nothing loads.
    config.model_loader = [](const std::optional<std::string>&) -> base::Result<std::unique_ptr<noise::NoiseModelRuntime>> {
        // A failing loader leaves the worker without a model, which is what puts it on the
        // pass-through path.
        return base::fail("pass-through measured");
    };
    config.output_level = std::make_shared<std::atomic<float>>(0.0f);
    // Registers a consumer of the main spectrum, so the measured frame is one that somebody is
    // watching; the loop takes from the raw slot after each frame.
    config.visualization_consumers = std::make_shared<std::atomic<std::uint32_t>>(kConsumerMainSpectrum);
    config.processed_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    config.frame_ready = wake::create_frame_ready_event(machine->platform().sync).value();
    auto wake = std::make_shared<platform::Doorbell>();
    // No command travels through this channel, since the session is started by calling
    // handle_command directly. The sender stays in scope until the function ends.
    auto [cmd_tx, cmd_rx] = base::unbounded<DspCommand>();
    auto [raw_tx, raw_rx] = visualization::make_visualization_slot();
    auto [model_tx, model_rx] = visualization::make_visualization_slot();
    DspWorker worker(config, wake, std::move(cmd_rx), std::move(raw_tx), std::move(model_tx),
                     std::make_shared<std::atomic<bool>>(false), machine->platform());
    worker.start();
    auto capture = base::make_sample_ring();
    auto processed = base::make_sample_ring();
    auto [reply, answer] = base::oneshot<Unit>();
    // The session has to be started before the first process_frame, because this command is what
    // hands the worker its ring ends. The reply's receiving end is kept, but its answer is not
    // read.
    worker.handle_command(DspCommand{DspCommand::StartSession{std::move(reply), std::move(capture.consumer),
                                                              std::move(processed.producer), 1}});
    // 480 samples match a 10 ms mono block at 48 kHz, as in the first capture case. The constant
    // 1000 keeps the frame from being silence.
    std::array<std::int16_t, 480> frame{};
    frame.fill(1000);
    std::size_t allocations = 0;
    for (auto _ : state) {
        // The frame goes in before the counter exists, so the push adds to the measured time but
        // not to the allocations. One frame in and one process_frame call keep the input ring from
        // growing.
        capture.producer.push(frame);
        testing::AllocationCount counter;
        worker.process_frame();
        allocations += counter.allocations();
        processed.consumer.discard();
        (void)raw_rx.try_recv();
    }
    report_allocations(state, allocations);
    worker.stop();
}
BENCHMARK(BM_DspPassThroughFrame);

// A session that takes writes and allocates nothing, so the pass itself is measured.
class NullSession final : public virtual_mic::VirtualMicSession {
public:
    virtual_mic::MicResult<bool> capture_running() override { return true; }
    // Returns at once whatever the timeout, so a pass does not sleep in real time while the
    // benchmark moves a manual clock.
    std::uint32_t wait_for_driver(std::span<platform::Waitable* const, 3>, std::uint32_t) override {
        return virtual_mic::kWaitNothing;
    }
    virtual_mic::MicResult<void> acknowledge_driver_request() override { return {}; }
    virtual_mic::MicResult<void> reset_write_position() override { return {}; }
    // Reports the whole 960-frame buffer as free on each call, so earlier writes do not reduce the
    // room the engine sees.
    virtual_mic::DriverStats read_common_data() override {
        virtual_mic::DriverStats s;
        s.buffer_frames = 960;
        s.client_free_frames = 960;
        return s;
    }
    // DoNotOptimize makes the sample pointer count as used, so the compiler cannot drop it
    // although the samples go nowhere.
    virtual_mic::MicResult<DriverWriteStats> write_samples(std::span<const std::int16_t> samples) override {
        benchmark::DoNotOptimize(samples.data());
        return DriverWriteStats{};
    }
    void request_reset() override {}
    virtual_mic::MicResult<virtual_mic::ConnectOutcome> connect() override {
        return virtual_mic::ConnectOutcome{virtual_mic::ConnectOutcome::Kind::AlreadyConnected, std::nullopt};
    }
};

class NullSessionFactory final : public virtual_mic::VirtualMicSessionFactory {
public:
    // This allocates, so a session created inside the measured loop would show up in
    // allocs_per_call. The start-up and the first pass run before counting begins.
    std::unique_ptr<virtual_mic::VirtualMicSession> create_virtual_mic_session() override {
        return std::make_unique<NullSession>();
    }
};

// Runs the engine without a thread of its own: start_up and each pass are called here, and time
// moves when the loop advances the clock.
void BM_EngineWritePass(benchmark::State& state) {
    base::ManualClock clock;
    auto machine = platform::sim::SimMachine::create(clock).value();
    auto [tx, rx] = base::unbounded<EngineCommand>();
    AudioEngineContext context;
    context.commands = std::move(rx);
    context.device_id = "";  // no input: a pass writes silence every 10 ms
    context.session_factory = std::make_shared<NullSessionFactory>();
    EngineDeps deps(machine->platform());
    AudioEngine engine(std::move(context), std::move(deps));
    (void)engine.start_up();
    (void)engine.pass();
    std::size_t allocations = 0;
    for (auto _ : state) {
        // Makes the next 10 ms write due. On a clock that stood still, the passes would have no
        // new silence to write.
        clock.advance(10ms);
        testing::AllocationCount counter;
        (void)engine.pass();
        allocations += counter.allocations();
    }
    report_allocations(state, allocations);
}
BENCHMARK(BM_EngineWritePass);

// From the microphone's first sample to the recording application on the virtual microphone,
// through the engine, the DSP worker (pass-through) and the real driver, on a ManualClock: the
// latency in the machine's time, beyond the capture period and the recording stream's period.
void BM_EndToEndLatency(benchmark::State& state) {
    base::ManualClock clock;
    platform::sim::SimConfig config;
    config.driver_installed = true;
    auto machine = platform::sim::SimMachine::create(clock, config).value();
    auto& audio = machine->audio();
    // With manual pacing the simulated audio moves on when pump is called, which ties it to the
    // clock steps made by the advance lambda below.
    audio.set_pacing(platform::sim::SimAudio::Pacing::Manual);
    (void)audio.ensure_com_initialized();
    // 200 ms of silence, then a tone: the microphone delivers its first sound in the period that
    // ends 210 ms after its stream started.
    std::vector<float> wav(48000, 0.0f);
    // At 48 kHz, index 9600 is exactly 200 ms. A step of 0.13 radians per sample is a tone of
    // about 993 Hz, and the values stay between -0.45 and 0.55, clear of clipping.
    for (std::size_t i = 9600; i < wav.size(); ++i) wav[i] = 0.5f * static_cast<float>(std::sin(0.13 * i) + 0.1);
    platform::sim::SimAudioDevice mic;
    mic.name = "USB Mic";
    mic.config = {48000, 1, SampleFormat::I16, std::nullopt};
    mic.source = platform::sim::SimAudioSource::wav(wav, 48000, 1);
    const std::string mic_id = audio.add_device(mic);

    auto [tx, rx] = base::unbounded<EngineCommand>();
    AudioEngineContext context;
    context.commands = std::move(rx);
    context.device_id = "USB Mic";
    context.session_factory = std::make_shared<virtual_mic::DriverSessionFactory>(machine->platform());
    // Taken before the context is moved into the engine's thread, so this thread can still watch
    // the engine's state.
    auto status = context.status;
    EngineDeps deps(machine->platform());
    std::thread engine([context = std::make_shared<AudioEngineContext>(std::move(context)), deps]() mutable {
        audio_engine_thread(std::move(*context), deps);
    });
    // Moves the machine in 1 ms steps, pumping the audio after each. The real 200 us sleep gives
    // the engine and worker threads time to react before the next step; without it machine time
    // would run ahead of them and inflate the latency. Ten machine milliseconds take at least 2 ms
    // of real time.
    auto advance = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            clock.advance(1ms);
            audio.pump();
            std::this_thread::sleep_for(200us);
        }
    };
    // Waits for the engine for at most 500 * 10 ms, or 5 s of machine time.
    for (int i = 0; i < 500 && status->get().code != AudioEngineStatus::Code::Ready; ++i) advance(10);

    // -1 means that nothing has been heard yet. It is atomic because the stream's callback writes
    // it while this thread polls it.
    std::atomic<std::int64_t> heard_at{-1};
    std::unique_ptr<platform::AudioStream> recording;
    for (auto& endpoint : platform::list_endpoints(audio, platform::AudioFlow::Capture, platform::endpoint_state::active)
                              .value_or(std::vector<platform::AudioEndpointRef>{})) {
        if (endpoint->friendly_name().value_or(u"") != u"Microphone (Ostrelle)") continue;
        const auto c = endpoint->default_config().value();
        recording = endpoint
                        ->build_input_stream(
                            {c.channels, c.sample_rate, c.format, std::nullopt},
                            [&](const platform::InputBlock& block) {
                                const auto s = block.as<std::int16_t>();
                                // Keeps the time of the first block with a non-zero sample; later
                                // blocks leave it alone.
                                if (heard_at.load() < 0 && std::any_of(s.begin(), s.end(), [](std::int16_t v) { return v != 0; })) {
                                    heard_at = clock.now().time_since_epoch().count();
                                }
                            },
                            [](const platform::SystemError&) {})
                        .value();
    }
    std::atomic<bool> played{false};
    // play() gets its own thread so that this one can keep advancing the clock and pumping the
    // audio while the call is in progress. With no recording stream, played stays false and the
    // loop below runs its full 500 steps.
    std::thread player([&] { played = recording && recording->play().has_value(); });
    for (int i = 0; i < 500 && !played; ++i) advance(1);
    player.join();
    std::int64_t started_at = -1;
    for (int i = 0; i < 500 && started_at < 0; ++i) {
        advance(1);
        // Checked after each 1 ms step. The start time anchors the calculation, because the tone's
        // place in the WAV is counted from the microphone stream's start.
        if (audio.playing_count(mic_id) > 0) started_at = clock.now().time_since_epoch().count();
    }
    double latency_ms = -1.0;
    for (auto _ : state) {
        for (int waited = 0; waited < 2000 && heard_at.load() < 0; waited += 10) advance(10);
        if (heard_at.load() >= 0 && started_at >= 0) {
            // The 210 ms are the 200 ms of silence plus the 10 ms period that carries the first
            // tone samples. A stream started at 1000 ms delivers them at 1210 ms, so sound heard
            // at 1240 ms gives a latency of 30 ms. Reading the stored counts as nanoseconds relies
            // on the clock's tick being one nanosecond.
            const auto delivered = std::chrono::nanoseconds(started_at) + 210ms;
            latency_ms = std::chrono::duration<double, std::milli>(std::chrono::nanoseconds(heard_at.load()) - delivered).count();
        }
    }
    // Machine time, unlike the benchmark's own timing column. It stays -1 when the start or the
    // sound was not observed.
    state.counters["latency_ms"] = latency_ms;
    (void)tx.send(EngineCommand{EngineCommand::Shutdown{}});
    // The engine gets another second of machine time to act on the shutdown before the join, since
    // its waits depend on a clock that this thread moves.
    for (int i = 0; i < 100; ++i) advance(10);
    engine.join();
    if (recording) (void)recording->pause();
    // The callback refers to heard_at and clock by reference, so the stream is released while both
    // still exist.
    recording.reset();
}
// A single iteration, because the first sound arrives once per set-up and a second pass would find
// heard_at already set.
BENCHMARK(BM_EndToEndLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrelle::audio

BENCHMARK_MAIN();
