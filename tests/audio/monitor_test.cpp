// The local monitor: its control thread and demand token, and its stream callbacks with the
// pre-buffer, interpolation, volume and fade; opening on the simulated machine.
#include "audio/monitor.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "support/alloc_counter.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;

// Runs the control with a simulated platform but with a stand-alone opener, so no audio device is
// needed. The opener captures the fixture and reads open_error at each call; the control therefore
// has to be destroyed before the fixture, which holds because each test keeps it in a local.
class MonitorControlTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CaptureDemand> demand = std::make_shared<CaptureDemand>();
    int opens = 0;
    std::optional<std::string> open_error;
    logging::LogCapture log;

    // The opener counts an attempt before it decides to fail, ignores the volume cell it is given,
    // and on success returns streams made of two null pointers with fixed names.
    std::unique_ptr<MonitorControl> make() {
        OpenMonitorStreams open = [this](std::shared_ptr<std::atomic<float>>)
            -> tl::expected<std::unique_ptr<MonitorStreams>, std::string> {
            ++opens;
            if (open_error) return tl::unexpected(*open_error);
            return std::make_unique<MonitorStreams>(nullptr, nullptr, "Microphone (Ostrelle)", "Speakers");
        };
        return std::unique_ptr<MonitorControl>(new MonitorControl{
            spawn_virtual_mic_monitor(machine->platform(), enabled, open), demand, {}, {}});
    }
};

// Repeats each switch to show that it is idempotent where it matters: the second switch-on neither
// opens again nor raises the demand counter above 1, and the second switch-off leaves it at 0.
TEST_F(MonitorControlTest, SwitchingOnAndOffWithOneToken) {
    auto control = make();
    EXPECT_EQ(base::dump_json(monitor_get_state(control->monitor)->to_json()),
              R"({"enabled":false,"volume":0.65,"lastError":null})");
    EXPECT_TRUE(set_monitor_enabled_with_demand(*control, true)->enabled);
    EXPECT_TRUE(set_monitor_enabled_with_demand(*control, true)->enabled);
    EXPECT_EQ(opens, 1) << "on twice opens once";
    EXPECT_EQ(demand->counters[0].load(), 1u);
    EXPECT_TRUE(enabled->load());
    EXPECT_FALSE(set_monitor_enabled_with_demand(*control, false)->enabled);
    EXPECT_FALSE(set_monitor_enabled_with_demand(*control, false)->enabled);
    EXPECT_EQ(demand->counters[0].load(), 0u);
    // Two, because the second switch-off logs the line too although the monitor was already off.
    EXPECT_EQ(log.count(logging::Level::Info, kMonitorLogTarget, "Virtual mic monitor stopped"), 2u);

    // Requests are clamped to 0..1: -0.5 is stored as 0, 1.7 as 1, and 0.3 unchanged. The returned
    // state and the shared cell must agree.
    const std::pair<float, float> volumes[] = {{-0.5f, 0.0f}, {1.7f, 1.0f}, {0.3f, 0.3f}};
    for (const auto& [asked, stored] : volumes) {
        EXPECT_EQ(monitor_set_volume(control->monitor, asked)->volume, stored);
        EXPECT_EQ(control->monitor.cells().volume->load(), stored);
    }
}

// After the failed switch-on the error is both returned and kept in the state, and no demand
// remains counted.
TEST_F(MonitorControlTest, AFailedSwitchOnKeepsTheErrorUntilASuccess) {
    auto control = make();
    open_error = "Ostrelle virtual microphone was not found";
    auto failed = set_monitor_enabled_with_demand(*control, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Ostrelle virtual microphone was not found");
    EXPECT_EQ(demand->counters[0].load(), 0u);
    const MonitorState state = *monitor_get_state(control->monitor);
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.last_error, "Ostrelle virtual microphone was not found");
    open_error.reset();
    // Goes to the monitor directly, without the demand wrapper. Clearing open_error is enough for
    // the same control to succeed, since the opener looks at it afresh on each call.
    EXPECT_EQ(monitor_set_enabled(control->monitor, true)->last_error, std::nullopt);
}

TEST_F(MonitorControlTest, WithoutItsThreadEveryRequestFailsAndASwitchOffReleasesTheToken) {
    // Must be armed before make(), because the thread is spawned in there. The fault is tied to
    // the thread's name, so renaming the thread means changing it here too.
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("virtual-mic-monitor"), 8);
    // A failed spawn still yields a usable control object; the failure shows up in the log and
    // then as the error of each request below.
    auto control = make();
    EXPECT_EQ(log.count(logging::Level::Error, kMonitorLogTarget, "Failed to spawn virtual mic monitor thread"), 1u);
    EXPECT_EQ(monitor_get_state(control->monitor).error(), "Virtual mic monitor thread is not running");
    EXPECT_EQ(monitor_set_volume(control->monitor, 0.5f).error(), "Virtual mic monitor thread is not running");
    EXPECT_EQ(set_monitor_enabled_with_demand(*control, true).error(), "Virtual mic monitor thread is not running");
    EXPECT_EQ(demand->counters[0].load(), 0u);

    // A token held from before the thread went away is given back by a switch-off that fails.
    control->token.emplace(demand, 0);
    EXPECT_FALSE(set_monitor_enabled_with_demand(*control, false));
    EXPECT_EQ(demand->counters[0].load(), 0u);
}

// Calls the stream callbacks directly on the test's thread, with no device behind them. A test
// moves one end of the ring into the object it examines and keeps working with the other end; the
// moved end must not be used again.
class MonitorStreamsTest : public ::testing::Test {
protected:
    std::shared_ptr<std::atomic<float>> volume = std::make_shared<std::atomic<float>>(1.0f);
    base::FloatRing ring = base::make_float_ring(kMonitorRingCapacity);

    // T has to match the format, since the callback sees only raw bytes. The block's length is
    // given in samples, frames times channels, not in frames. The buffer starts as zeros, which is
    // silence for floats but not for U16, where silence is 32768.
    template <class T>
    std::vector<T> render(MonitorOutput& out, std::size_t frames, std::uint16_t channels, SampleFormat format) {
        std::vector<T> buffer(frames * channels);
        out.on_block(platform::OutputBlock{reinterpret_cast<std::byte*>(buffer.data()), buffer.size(), format, channels});
        return buffer;
    }
    void feed(std::initializer_list<float> values) {
        for (float v : values) ring.producer.push(std::span<const float>(&v, 1));
    }
};

TEST_F(MonitorStreamsTest, NumbersFixedAtOpening) {
    struct Case {
        std::uint32_t in;
        std::uint32_t out;
        std::size_t prebuffer;
        std::size_t fade;
        double step;
    };
    // The fade is 25 ms of output, with the fraction dropped: 44100 * 0.025 = 1102.5 gives 1102.
    // The step is the input rate over the output rate. The pre-buffer follows the input rate but
    // not in proportion: 1440 samples are 30 ms at 48000, while 2400 are 25 ms at 96000.
    for (const Case c : {Case{48000, 48000, 1440, 1200, 1.0}, Case{48000, 44100, 1440, 1102, 48000.0 / 44100.0},
                         Case{48000, 96000, 1440, 2400, 0.5}, Case{96000, 48000, 2400, 1200, 2.0}}) {
        // Far smaller than any expected pre-buffer, which shows that the numbers come from the
        // rates and not from the ring's capacity.
        auto r = base::make_float_ring(16);
        MonitorOutput out(std::move(r.consumer), volume, c.in, c.out, 2);
        EXPECT_EQ(out.prebuffer(), c.prebuffer);
        EXPECT_EQ(out.fade_length(), c.fade);
        EXPECT_DOUBLE_EQ(out.step(), c.step);
    }
}

TEST_F(MonitorStreamsTest, SilenceUntilThePrebufferThenFadeAndInterpolation) {
    MonitorOutput out(std::move(ring.consumer), volume, 48000, 96000, 2);
    // One sample short of the 1440 needed at 48000, so the single sample fed later is exactly what
    // starts playback.
    std::vector<float> first(1439, 0.25f);
    ring.producer.push(first);
    const auto silent = render<std::uint16_t>(out, 10, 2, SampleFormat::U16);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](std::uint16_t s) { return s == 32768; }));
    // The fade does not advance during the silent wait; otherwise the first audible frames would
    // start part of the way up.
    EXPECT_EQ(out.fade_count(), 0u);
    feed({0.25f});
    const auto played = render<float>(out, 4, 2, SampleFormat::F32);
    EXPECT_TRUE(out.started());
    // Step 0.5: each ring sample gives two frames; the fade scales the first frames.
    EXPECT_FLOAT_EQ(played[0], 0.25f * 1.0f / 2400.0f);
    EXPECT_EQ(played[0], played[1]) << "the same sample on every channel";
    EXPECT_FLOAT_EQ(played[2], 0.25f * 2.0f / 2400.0f);
}

TEST_F(MonitorStreamsTest, VolumeConversionsAndInputMixDown) {
    MonitorInput in(std::move(ring.producer), 2);
    // One stereo frame: 1.5 is clamped to 1.0, and (1.0 - 0.5) / 2 = 0.25. Taking the mean first
    // would give 0.5.
    std::vector<float> frame{1.5f, -0.5f};
    in.on_block(platform::InputBlock{reinterpret_cast<const std::byte*>(frame.data()), 2, SampleFormat::F32, 2});
    std::vector<float> popped(1);
    ASSERT_EQ(ring.consumer.pop(popped), 1u);
    EXPECT_FLOAT_EQ(popped[0], 0.25f) << "clamped before the mean";

    // The scale is 32767 in both directions, so -1 gives -32767 and never -32768. 0.5 * 32767 =
    // 16383.5 loses its half here, whereas the unsigned value, 32768 + 16383.5 = 49151.5, comes
    // out as 49152.
    const std::pair<float, std::int16_t> i16[] = {{0.5f, 16383}, {-1.0f, -32767}, {1.0f, 32767}};
    for (const auto& [v, s] : i16) EXPECT_EQ(f32_to_i16_sample(v), s);
    const std::pair<float, std::uint16_t> u16[] = {{0.5f, 49152}, {0.0f, 32768}, {-1.0f, 1}};
    for (const auto& [v, s] : u16) EXPECT_EQ(f32_to_u16_sample(v), s);

    // Volume 0 after the pre-buffer: silence; volume 1 after the fade: the sample as it is.
    auto ends = base::make_float_ring(kMonitorRingCapacity);
    MonitorOutput out(std::move(ends.consumer), volume, 48000, 48000, 1);
    // More than the 1440 of the pre-buffer, so playback starts in the first block, and enough for
    // the 1300 frames rendered at step 1 without running dry.
    std::vector<float> samples(4000, 0.25f);
    ends.producer.push(samples);
    volume->store(0.0f);
    // 1200 frames are the whole fade at 48000, and it runs on while the volume is 0. The next
    // block is therefore already at full gain.
    const auto quiet = render<float>(out, 1200, 1, SampleFormat::F32);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float s) { return s == 0.0f; }));
    volume->store(1.0f);
    // Starts before render(), whose vector accounts for the one permitted allocation; the callback
    // itself may not allocate.
    testing::AllocationCount counter;
    const auto loud = render<float>(out, 100, 1, SampleFormat::F32);
    EXPECT_FLOAT_EQ(loud[50], 0.25f);
    EXPECT_LE(counter.allocations(), 1u) << "only the test's own buffer";
}

// Exercises the real opening function against devices added to the simulated machine.
class MonitorOpenTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    std::shared_ptr<std::atomic<float>> volume = std::make_shared<std::atomic<float>>(0.65f);
    logging::LogCapture log;

    // Returns the id under which the machine counts the device's streams and by which it can be
    // made the default.
    std::string add(std::string name, platform::AudioFlow flow, platform::AudioConfig config) {
        platform::sim::SimAudioDevice device;
        device.name = std::move(name);
        device.flow = flow;
        device.config = config;
        return machine->audio().add_device(std::move(device));
    }
};

// Each device added moves the failure one step further: no microphone, then no output, then an
// output format that is refused, and finally success.
TEST_F(MonitorOpenTest, RefusalsLeaveNothingOpen) {
    EXPECT_EQ(open_monitor_streams(machine->platform(), volume).error(), "Ostrelle virtual microphone was not found");
    // The capitals show that the microphone is recognised by name regardless of case.
    const std::string mic = add("Microphone (OSTRELLE test)", platform::AudioFlow::Capture,
                                {48000, 1, SampleFormat::I16, std::nullopt});
    EXPECT_EQ(open_monitor_streams(machine->platform(), volume).error(), "No default output device found");
    const std::string out =
        add("Speakers (USB)", platform::AudioFlow::Render, {48000, 2, SampleFormat::I32, std::nullopt});
    EXPECT_EQ(open_monitor_streams(machine->platform(), volume).error(), "Unsupported output sample format: I32");
    EXPECT_EQ(machine->audio().stream_count(mic), 0u) << "the input stream was released";
    EXPECT_EQ(machine->audio().stream_count(out), 0u);
    const std::string good =
        add("Headphones", platform::AudioFlow::Render, {44100, 2, SampleFormat::F32, std::nullopt});
    // Chosen explicitly so that the opener does not take the I32 speakers again.
    machine->audio().set_default(platform::AudioFlow::Render, good);
    auto streams = open_monitor_streams(machine->platform(), volume);
    ASSERT_TRUE(streams) << streams.error();
    EXPECT_EQ(machine->audio().playing_count(mic), 1u);
    EXPECT_EQ(machine->audio().playing_count(good), 1u);
    // Kept in a local because the iterator found below points into it.
    const auto records = log.records();
    auto started = std::find_if(records.begin(), records.end(),
                                [](const logging::Record& r) { return r.message == "Virtual mic monitor started"; });
    ASSERT_NE(started, records.end());
    // Taken from the devices' own rates: 25 ms of the 44100 output, cut to 1102, and 1440 samples
    // for the 48000 microphone.
    EXPECT_EQ(started->find("fade_in_frames")->value, "1102");
    EXPECT_EQ(started->find("prebuffer_samples")->value, "1440");
    streams->reset();
    EXPECT_EQ(machine->audio().stream_count(mic), 0u);
    // Exactly one over the whole test, so the refused attempts above did not log a drop.
    EXPECT_EQ(log.count(logging::Level::Info, kMonitorLogTarget, "Virtual mic monitor streams dropped"), 1u);
}

}  // namespace
}  // namespace ostrelle::audio
