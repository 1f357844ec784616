// The road's Windows side under Wine, whose null ALSA device is the default input and output:
// a capture worker's events, the engine without the driver, the monitor without the virtual
// microphone. Behaviour only: Wine is not real time.
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/engine.h"
#include "audio/monitor_streams.h"
#include "platform/native_platform.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;

// The order of events is the contract: ready once capture runs, quiesced after the stop request,
// retired last. Each event is awaited before the next step, so one that is missing or out of order
// fails at its own line.
TEST(AudioWineTest, ACaptureWorkerOnTheDefaultInputReportsReadyQuiescedRetired) {
    platform::Platform& platform = testing::native_platform();
    // COM has to be initialised on this thread before it resolves a device.
    ASSERT_TRUE(platform.audio_devices.ensure_com_initialized());
    auto device = resolve_physical_input(platform.audio_devices, "default");
    ASSERT_TRUE(device) << device.error().chain();
    auto [events_tx, events] = base::unbounded<CaptureWorkerEvent>();
    auto [control, control_rx] = base::bounded<Unit>(1);
    auto requested = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto ring = base::make_sample_ring();
    // The inputs sit behind a shared pointer so that the thread's lambda stays copyable. The
    // worker moves the contents out, so they can be used only once.
    auto inputs = std::make_shared<CaptureWorkerInputs>(CaptureWorkerInputs{
        1, 1, platform.clock.now(), nullptr, std::move(ring.producer), config::DeviceSelection::default_input(),
        ResolvedInput{*device, device_name_or_unknown(**device), false}, std::move(control_rx), events_tx, requested});
    auto thread = platform::spawn_thread("capture-1",
                                         [&platform, inputs] { capture_worker_thread(platform, std::move(*inputs)); });
    ASSERT_TRUE(thread);
    // The 20 s is a ceiling for a slow system, not an expected duration.
    auto first = events.recv_for(base::steady_clock(), 20s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<CaptureWorkerEvent::Ready>(first->value))
        << (std::holds_alternative<CaptureWorkerEvent::Failed>(first->value)
                ? std::get<CaptureWorkerEvent::Failed>(first->value).error
                : "");
    // One unit on the control channel asks the worker to stop; its two closing events must follow
    // without further input.
    ASSERT_TRUE(control.try_send(Unit{}));
    auto quiesced = events.recv_for(base::steady_clock(), 20s);
    ASSERT_TRUE(quiesced);
    EXPECT_TRUE(std::holds_alternative<CaptureWorkerEvent::Quiesced>(quiesced->value));
    auto retired = events.recv_for(base::steady_clock(), 20s);
    ASSERT_TRUE(retired);
    EXPECT_TRUE(std::holds_alternative<CaptureWorkerEvent::Retired>(retired->value));
    ASSERT_TRUE(thread->join());
}

TEST(AudioWineTest, WithoutTheDriverTheEnginePublishesDriverMissing) {
    platform::Platform& platform = testing::native_platform();
    auto [commands, receiver] = base::unbounded<EngineCommand>();
    AudioEngineContext context;
    context.commands = std::move(receiver);
    context.device_id = "";
    context.session_factory = std::make_shared<virtual_mic::DriverSessionFactory>(platform);
    // The status is taken before the context is moved into the engine, and this shared copy is
    // what the test reads afterwards.
    auto status = context.status;
    EngineDeps deps(platform);
    // Replaces the process search with one that succeeds and finds nothing, so the result does not
    // depend on what else is running.
    deps.find_product_processes = []() -> base::Result<std::vector<std::uint32_t>> { return std::vector<std::uint32_t>{}; };
    AudioEngine engine(std::move(context), deps);
    auto started = engine.start_up();
    // Two checks in one: the call did not fail, and the value it returned is true.
    ASSERT_TRUE(started && *started);
    ASSERT_TRUE(engine.pass());
    // A missing driver is reported through the status while the pass itself succeeds, so the
    // engine keeps running and can still take commands.
    EXPECT_EQ(status->get(), AudioEngineStatus::of(AudioEngineStatus::Code::DriverMissing));
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::Shutdown{}}));
    auto last = engine.pass();
    ASSERT_TRUE(last);
    // False is the normal end after a shutdown command, separate from an error, which the line
    // above rules out.
    EXPECT_FALSE(*last);
}

// Wine's ordinary default devices must not be taken as a substitute: opening fails as a whole,
// with text that names the absent microphone.
TEST(AudioWineTest, TheMonitorFindsNoVirtualMicrophone) {
    platform::Platform& platform = testing::native_platform();
    auto opened = open_monitor_streams(platform, std::make_shared<std::atomic<float>>(0.65f));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Ostrelle virtual microphone was not found");
}

}  // namespace
}  // namespace ostrelle::audio
