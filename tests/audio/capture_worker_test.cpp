// A capture worker on the simulated machine's microphones: the stream plan per device, its events
// in order for each way it ends, and its refusals.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::BufferSizeRange;
using platform::SampleFormat;
using platform::sim::SimAudioDevice;
using platform::sim::SimAudioSource;

// The wanted buffer is a tenth of the sample rate, held within the device's range: 44,100 gives
// 4,410, 48,000 gives 4,800 and is raised to 8,000, and 96,000 gives 9,600 and is cut to 1,000. No
// size is chosen if the range is absent, all zero or reversed, or if the tenth comes to 0, as 9 /
// 10 does. A channel count of 0 is planned as 1.
TEST(CapturePlanTest, BufferSizeFromTheDevicesRange) {
    struct Case {
        AudioConfig config;
        std::optional<std::uint32_t> buffer;
        std::uint16_t channels;
    };
    const Case cases[] = {
        {{44100, 2, SampleFormat::I16, BufferSizeRange{0, 100000}}, 4410, 2},
        {{48000, 1, SampleFormat::F32, BufferSizeRange{8000, 16000}}, 8000, 1},
        {{48000, 2, SampleFormat::F32, BufferSizeRange{0, 0}}, std::nullopt, 2},
        {{48000, 2, SampleFormat::F32, std::nullopt}, std::nullopt, 2},
        {{48000, 2, SampleFormat::F32, BufferSizeRange{900, 100}}, std::nullopt, 2},
        {{96000, 2, SampleFormat::F32, BufferSizeRange{100, 1000}}, 1000, 2},
        {{9, 1, SampleFormat::I16, BufferSizeRange{1, 100}}, std::nullopt, 1},
        {{48000, 0, SampleFormat::I16, std::nullopt}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        const CapturePlan plan = plan_capture(c.config);
        EXPECT_EQ(plan.buffer_frames, c.buffer) << c.config.sample_rate;
        EXPECT_EQ(plan.channels, c.channels);
    }
}

// Runs a real worker thread against simulated devices. The test moves the clock and pumps the
// audio by hand, and follows the worker through its event channel.
class CaptureWorkerTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    // Starts at 3, the generation start passes in; any other value makes the worker count as
    // superseded.
    std::shared_ptr<std::atomic<std::uint64_t>> requested = std::make_shared<std::atomic<std::uint64_t>>(3);
    // The fixture keeps its own sender, so the channel stays open after the worker ends, and
    // leftover events can still be read.
    std::pair<base::Sender<CaptureWorkerEvent>, base::Receiver<CaptureWorkerEvent>> events =
        base::unbounded<CaptureWorkerEvent>();
    std::optional<base::Sender<Unit>> control;
    base::SampleConsumer ring;
    std::thread thread;
    logging::LogCapture log;

    // With manual pacing no audio is delivered until the test calls pump, so the amount of data
    // depends on the test and not on machine speed.
    void SetUp() override { machine->audio().set_pacing(platform::sim::SimAudio::Pacing::Manual); }
    // Dropping the sender is what tells a running worker to stop, so it comes before the join,
    // which would otherwise wait forever. The join is needed because destroying a joinable
    // std::thread ends the program.
    void TearDown() override {
        control.reset();
        if (thread.joinable()) thread.join();
    }

    // Returns the device's id, which stream_count and fail_streams take, while start looks the
    // device up by name.
    std::string add(std::string name, AudioConfig config, SimAudioSource source = SimAudioSource::sine(440, 0.5)) {
        SimAudioDevice device;
        device.name = std::move(name);
        device.config = config;
        device.source = source;
        return machine->audio().add_device(std::move(device));
    }

    // On the machine's platform unless the test gives another.
    void start(const std::string& name, platform::Platform* on = nullptr) {
        // The worker thread keeps a reference to this platform, so one passed in by a test must
        // outlive the thread.
        platform::Platform& p = on != nullptr ? *on : machine->platform();
        (void)machine->audio().ensure_com_initialized();
        // The device must have been added before, since the name is resolved here and not in the
        // worker.
        auto device = resolve_physical_input(machine->audio(), name);
        ASSERT_TRUE(device) << device.error().chain();
        auto [control_sender, control_receiver] = base::bounded<Unit>(1);
        control = std::move(control_sender);
        auto ends = base::make_sample_ring();
        ring = std::move(ends.consumer);
        // The 7, the 3 and the true come back in the Ready event as worker id, generation and
        // cache hit. The inputs are held by a shared pointer so that the thread's lambda can move
        // them into the worker.
        auto inputs = std::make_shared<CaptureWorkerInputs>(CaptureWorkerInputs{
            7, 3, clock.now(), nullptr, std::move(ends.producer), config::DeviceSelection::specific(name),
            ResolvedInput{*device, name, true}, std::move(control_receiver), events.first, requested});
        thread = std::thread([&p, inputs] { capture_worker_thread(p, std::move(*inputs)); });
    }

    CaptureWorkerEvent next() {
        auto event = events.second.recv_for(base::steady_clock(), 10s);
        EXPECT_TRUE(event);
        return event ? std::move(*event) : CaptureWorkerEvent{CaptureWorkerEvent::Quiesced{999}};
    }
    template <class T>
    T expect() {
        // Takes one event whatever its type, so calls in a row also check the order. A wrong type
        // records a failure and gives a default value, and the test goes on.
        auto event = next();
        EXPECT_TRUE(std::holds_alternative<T>(event.value)) << "event " << event.value.index();
        return std::holds_alternative<T>(event.value) ? std::get<T>(event.value) : T{};
    }
};

// Follows the normal life of a worker: Ready, audio in the ring, a stop message, then Quiesced
// before Retired.
TEST_F(CaptureWorkerTest, ARunningStreamFillsTheRingAndStopsInOrder) {
    const std::string id = add("Microphone (USB)", {48000, 1, SampleFormat::F32, std::nullopt});
    start("Microphone (USB)");
    const auto ready = expect<CaptureWorkerEvent::Ready>();
    EXPECT_EQ(ready.device_name, "Microphone (USB)");
    EXPECT_EQ(ready.worker_id, 7u);
    EXPECT_EQ(ready.generation, 3u);
    EXPECT_TRUE(ready.cache_hit);
    // Five steps of 10 ms at 48,000 Hz offer 5 x 480 = 2,400 samples. The check asks for four
    // steps' worth, 1,920, so one block may still be outstanding.
    for (int i = 0; i < 5; ++i) {
        clock.advance(10ms);
        machine->audio().pump();
    }
    EXPECT_GE(ring.available(), 4u * 480);
    const auto records = log.records();
    auto building = std::find_if(records.begin(), records.end(),
                                 [](const logging::Record& r) { return r.message == "Building capture stream"; });
    // Must be fatal, since the lines below read through the iterator.
    ASSERT_NE(building, records.end());
    EXPECT_EQ(building->find("needs_downmix")->value, "false");
    EXPECT_EQ(building->find("needs_resample")->value, "false");
    EXPECT_EQ(building->find("buffer_size")->value, "Default");

    ASSERT_TRUE(control->try_send(Unit{}));
    EXPECT_EQ(expect<CaptureWorkerEvent::Quiesced>().generation, 3u);
    EXPECT_EQ(expect<CaptureWorkerEvent::Retired>().worker_id, 7u);
    // Once the thread has ended nothing more can change, so the stream count and the log can be
    // checked without waiting.
    thread.join();
    EXPECT_EQ(machine->audio().stream_count(id), 0u);
    EXPECT_EQ(log.count(logging::Level::Info, kCaptureLogTarget, "Audio capture stream stopped"), 1u);
}

// The wide range lets the plan keep its 4,410 frames, a tenth of 44,100, and each 100 ms step
// delivers that much. Two channels and a rate other than 48,000 call for both downmix and
// resampling.
TEST_F(CaptureWorkerTest, AStereo44kDeviceGetsAFixedBufferAndIsResampled) {
    add("Line In", {44100, 2, SampleFormat::I16, BufferSizeRange{0, 100000}});
    start("Line In");
    expect<CaptureWorkerEvent::Ready>();
    for (int i = 0; i < 3; ++i) {
        clock.advance(100ms);
        machine->audio().pump();
    }
    EXPECT_EQ(ring.available(), base::kSampleRingCapacity) << "300 ms of audio fill the 100 ms ring";
    const auto records = log.records();
    auto building = std::find_if(records.begin(), records.end(),
                                 [](const logging::Record& r) { return r.message == "Building capture stream"; });
    ASSERT_NE(building, records.end());
    EXPECT_EQ(building->find("buffer_size")->value, "Fixed(4410)");
    EXPECT_EQ(building->find("needs_downmix")->value, "true");
    EXPECT_EQ(building->find("needs_resample")->value, "true");
    control.reset();  // the supervisor drops the sender without a message
    expect<CaptureWorkerEvent::Quiesced>();
    expect<CaptureWorkerEvent::Retired>();
}

// In each case the worker gives up before a stream exists, so the sequence is Failed and then
// Retired with a teardown time of 0. Quiesced belongs only to a capture that had a stream.
TEST_F(CaptureWorkerTest, RefusalsBeforeTheStreamRuns) {
    struct Case {
        const char* name;
        AudioConfig config;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"superseded", {48000, 1, SampleFormat::I16, std::nullopt}, [this] { requested->store(4); },
         "capture activation was superseded before stream construction"},
        {"24-bit", {48000, 2, SampleFormat::I32, std::nullopt}, [] {}, "unsupported microphone sample format: I32"},
        {"below 100 Hz", {50, 1, SampleFormat::I16, std::nullopt}, [] {}, "Failed to create resampler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the 4 stored by the first case, which would make the later ones fail as
        // superseded too.
        requested->store(3);
        const std::string device = std::string("Mic ") + c.name;
        add(device, c.config);
        // Runs before the worker starts, so the worker is certain to see the changed number on its
        // first look.
        c.arrange();
        start(device);
        const auto failed = expect<CaptureWorkerEvent::Failed>();
        EXPECT_EQ(failed.error, c.error);
        EXPECT_EQ(failed.selection, config::DeviceSelection::specific(device));
        EXPECT_EQ(expect<CaptureWorkerEvent::Retired>().teardown_ms, 0u);
        // Joined here for two reasons: the check for leftover events is only final once the worker
        // is gone, and the next start assigns to this thread object, which must not be joinable
        // then.
        thread.join();
        EXPECT_FALSE(events.second.try_recv()) << "no Ready, no Quiesced";
    }
}

// The worker looks at its stream's state at intervals of the manual clock, so the failure stays
// unreported until time moves.
TEST_F(CaptureWorkerTest, AStreamErrorIsReportedWithin50ms) {
    const std::string id = add("Microphone (USB)", {48000, 2, SampleFormat::F32, std::nullopt});
    start("Microphone (USB)");
    expect<CaptureWorkerEvent::Ready>();
    machine->audio().fail_streams(id, platform::audio_error::device_invalidated);
    EXPECT_FALSE(events.second.try_recv());
    // The worker may not yet be waiting on the clock when it is advanced, so the step is repeated,
    // with a short real sleep to let its thread run. The limit of 100 rounds keeps a silent worker
    // from hanging the test.
    for (int i = 0; i < 100 && !events.second.try_recv().has_value(); ++i) {
        clock.advance(50ms);
        std::this_thread::sleep_for(2ms);
    }
    // The Failed event was taken by the loop above; what follows is the teardown.
    expect<CaptureWorkerEvent::Quiesced>();
    expect<CaptureWorkerEvent::Retired>();
    EXPECT_EQ(log.count(logging::Level::Error, kCaptureLogTarget, "Audio capture stream error"), 1u);
}

// A fault inside the capture callback must not leave the stream's thread (that would end the
// program): it is reported as a stream error, and the worker ends the capture as for any failed
// stream. Here the callback's first step, registering its thread with the scheduler, throws.
TEST_F(CaptureWorkerTest, AFaultInTheCallbackIsReportedAsAStreamError) {
    // Only the registration matters here; the other two methods exist because the interface
    // requires them.
    struct ThrowingMmcss final : platform::Mmcss {
        platform::SystemResult<platform::MmcssHandle> set_thread_characteristics(std::u16string_view,
                                                                               std::uint32_t&) override {
            throw std::runtime_error("registration fault");
        }
        platform::SystemStatus revert_thread_characteristics(platform::MmcssHandle) override { return {}; }
        std::uint32_t current_thread_id() override { return 1; }
    } mmcss;
    platform::Platform& p = machine->platform();
    // Every service is the machine's own except mmcss, so devices and clock stay the ones the test
    // controls and only the registration fails.
    platform::Platform faulty{p.clock,    p.sync,  mmcss,         p.libraries,  p.environment, p.paths,
                              p.registry, p.processes, p.device_io, p.files,    p.threads,     p.installer,
                              p.audio_devices, p.input, p.sound,  p.process_runner};
    add("Microphone (USB)", {48000, 1, SampleFormat::F32, std::nullopt});
    start("Microphone (USB)", &faulty);
    // Ready still arrives, because the throwing step runs in the first callback and not while the
    // stream is set up.
    expect<CaptureWorkerEvent::Ready>();
    // Gives pump a block to deliver; without one the callback would not be entered.
    clock.advance(10ms);
    machine->audio().pump();  // the callback has thrown once this returns
    clock.advance(50ms);      // past the worker's next look at its stream
    EXPECT_EQ(expect<CaptureWorkerEvent::Failed>().error, "audio capture backend reported a runtime failure");
    // Unlike the early refusals, a stream was running here, so Quiesced comes between Failed and
    // Retired.
    expect<CaptureWorkerEvent::Quiesced>();
    expect<CaptureWorkerEvent::Retired>();
    thread.join();  // before the platform it runs on goes
    EXPECT_EQ(log.count(logging::Level::Error, kCaptureLogTarget, "Audio capture stream error"), 1u);
}

}  // namespace
}  // namespace ostrelle::audio
