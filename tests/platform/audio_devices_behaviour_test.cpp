// Audio endpoints as both machines show them: under Wine, the null ALSA device that
// scripts/wine-run provides ("In: default", "Out: default", 48 kHz, 2 channels, 32-bit float); on
// Linux a simulated machine with the same two endpoints on the steady clock. Behaviour only: the
// streams run in real time on a loaded machine, so only their shape and their clean stop count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_devices.h"

#ifdef _WIN32
#include "platform/win32/system_platform.h"
#else
#include "platform/sim/sim_machine.h"
#endif

namespace ostrelle::platform {
namespace {

using namespace std::chrono_literals;

// Checks the AudioDevices interface against a machine with one capture and one render endpoint.
// audio_devices() picks the implementation at compile time; the fixture initialises COM before
// each test, and default_of fetches the endpoint a test works on. The tests cover default lookup
// and listing, notification registration, running streams, and refused formats and flows. This
// constant is both the format given to the simulated devices and the one the first test expects;
// AudioConfig takes the rate first, while StreamConfig below takes the channels first.
const AudioConfig kNullFormat{48000, 2, SampleFormat::F32, std::nullopt};

AudioDevices& audio_devices() {
#ifdef _WIN32
    return win32::system_platform().audio_devices;
#else
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid across tests. Without a machine there is no reference to return, hence the abort.
    static auto machine = [] {
        sim::SimConfig config;
        for (auto [name, flow] : {std::pair{"In: default", AudioFlow::Capture}, {"Out: default", AudioFlow::Render}}) {
            sim::SimAudioDevice device;
            device.name = name;
            device.flow = flow;
            device.config = kNullFormat;
            config.audio.devices.push_back(device);
        }
        // Real time, because the stream test waits on a condition variable and sleeps; a manual
        // clock would stand still unless the test advanced it.
        auto made = sim::SimMachine::create(base::steady_clock(), std::move(config));
        if (!made) std::abort();
        return std::move(*made);
    }();
    return machine->platform().audio_devices;
#endif
}

class AudioDevicesBehaviour : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test goes on without COM.
    void SetUp() override { ASSERT_TRUE(devices.ensure_com_initialized().has_value()); }

    // Reports a failed lookup and returns null, so callers must check the result before using it.
    // ASSERT does not fit here because it returns void; the error text is evaluated only when the
    // expectation fails.
    AudioEndpointRef default_of(AudioFlow flow, AudioRole role) {
        auto endpoint = devices.default_endpoint(flow, role);
        EXPECT_TRUE(endpoint.has_value()) << endpoint.error().hresult_text();
        return endpoint ? *endpoint : nullptr;
    }

    AudioDevices& devices = audio_devices();
};

TEST_F(AudioDevicesBehaviour, TheNullInputAndOutputAreTheDefaultsOfEveryRole) {
    struct Case {
        AudioFlow flow;
        std::u16string name;
    };
    for (const Case& c : {Case{AudioFlow::Capture, u"In: default"}, Case{AudioFlow::Render, u"Out: default"}}) {
        for (AudioRole role : {AudioRole::Console, AudioRole::Communications}) {
            const AudioEndpointRef endpoint = default_of(c.flow, role);
            ASSERT_TRUE(endpoint);
            EXPECT_EQ(endpoint->flow(), c.flow);
            EXPECT_EQ(endpoint->friendly_name(), c.name);
            EXPECT_EQ(endpoint->state(), endpoint_state::active);
            const auto config = endpoint->default_config();
            ASSERT_TRUE(config.has_value()) << config.error().hresult_text();
            EXPECT_EQ(config->sample_rate, kNullFormat.sample_rate);
            EXPECT_EQ(config->channels, kNullFormat.channels);
            EXPECT_EQ(config->format, kNullFormat.format);

            // The default is one of the active endpoints of its flow, by id.
            const auto listed = list_endpoints(devices, c.flow, endpoint_state::active);
            ASSERT_TRUE(listed.has_value()) << listed.error().hresult_text();
            const auto id = endpoint->id();
            ASSERT_TRUE(id.has_value());
            EXPECT_FALSE(id->empty());
            bool found = false;
            // Endpoints are matched by id, since the lookup and the listing may hand out different
            // objects for one device.
            for (const auto& other : *listed) found = found || other->id() == *id;
            EXPECT_TRUE(found);
        }
    }
    // One endpoint per flow, so a stray extra device fails here even though the checks above would
    // pass.
    const auto everything = list_endpoints(devices, AudioFlow::All, endpoint_state::active);
    ASSERT_TRUE(everything.has_value());
    EXPECT_EQ(everything->size(), 2u);
}

TEST_F(AudioDevicesBehaviour, NotificationsRegisterAndUnregister) {
    class Quiet final : public EndpointNotificationClient {
    public:
        void on_device_state_changed(std::u16string_view, std::uint32_t) override {}
        void on_device_added(std::u16string_view) override {}
        void on_device_removed(std::u16string_view) override {}
        void on_default_device_changed(AudioFlow, AudioRole, std::u16string_view) override {}
    };
    auto registration = devices.register_notifications(std::make_shared<Quiet>());
    ASSERT_TRUE(registration.has_value()) << registration.error().hresult_text();
    EXPECT_TRUE((*registration)->unregister().has_value());
    EXPECT_FALSE(devices.register_notifications(nullptr).has_value());
}

// A stream of each flow runs its callbacks on its own thread and stops cleanly.
TEST_F(AudioDevicesBehaviour, CaptureAndRenderStreamsRunAndStopCleanly) {
    for (AudioFlow flow : {AudioFlow::Capture, AudioFlow::Render}) {
        SCOPED_TRACE(flow == AudioFlow::Capture ? "capture" : "render");
        const AudioEndpointRef endpoint = default_of(flow, AudioRole::Console);
        ASSERT_TRUE(endpoint);
        const StreamConfig config{2, 48000, SampleFormat::F32, std::nullopt};

        // The callbacks capture these by reference, so they are declared before the stream: locals
        // are destroyed in reverse order, and an early return from an ASSERT then releases the
        // stream first.
        std::mutex mutex;
        std::condition_variable called;
        std::size_t calls = 0;
        bool whole_frames = true;
        std::thread::id callback_thread;
        const auto note = [&](std::size_t samples, SampleFormat format, std::uint16_t channels) {
            std::lock_guard lock(mutex);
            ++calls;
            // samples counts both channels: 960 samples are 480 frames, while 961 would cut a
            // frame in half. One bad block keeps the flag false for the rest of the run.
            whole_frames = whole_frames && samples % 2 == 0 && format == SampleFormat::F32 && channels == 2;
            callback_thread = std::this_thread::get_id();
            called.notify_all();
        };
        std::atomic<int> errors{0};
        SystemResult<std::unique_ptr<AudioStream>> stream =
            flow == AudioFlow::Capture
                ? endpoint->build_input_stream(
                      config, [&](const InputBlock& block) { note(block.samples, block.format, block.channels); },
                      [&](const SystemError&) { ++errors; })
                : endpoint->build_output_stream(
                      config,
                      [&](const OutputBlock& block) {
                          for (float& s : block.as<float>()) s = 0.0f;
                          note(block.samples, block.format, block.channels);
                      },
                      [&](const SystemError&) { ++errors; });
        ASSERT_TRUE(stream.has_value()) << stream.error().hresult_text();
        ASSERT_TRUE((*stream)->play().has_value());
        {
            std::unique_lock lock(mutex);
            // Three calls show that the stream keeps going, not just that it starts. The predicate
            // also covers calls made before the wait, and the inner scope unlocks before pause()
            // so that a callback waiting for the mutex can finish.
            ASSERT_TRUE(called.wait_for(lock, 20s, [&] { return calls >= 3; })) << "the stream delivers";
            EXPECT_TRUE(whole_frames);
            EXPECT_NE(callback_thread, std::this_thread::get_id());
        }
        ASSERT_TRUE((*stream)->pause().has_value());
        // Destroys the stream held in the result, not the result itself. From here on the counter
        // must stand still, which the sleep below gives it time to disprove.
        stream->reset();
        const std::size_t after_release = calls;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(calls, after_release) << "no callback after the release";
        EXPECT_EQ(errors.load(), 0);
    }
}

TEST_F(AudioDevicesBehaviour, OnlyTheMixFormatBuildsAStreamAndOnlyOnItsFlow) {
    const AudioEndpointRef input = default_of(AudioFlow::Capture, AudioRole::Console);
    ASSERT_TRUE(input);
    // Channels and sample type match the mix format, so the rate alone is the reason for the
    // refusal. The callbacks can be null because no stream is expected to come of the call.
    const auto other_rate = input->build_input_stream({2, 44100, SampleFormat::F32, std::nullopt}, nullptr, nullptr);
    ASSERT_FALSE(other_rate.has_value());
    EXPECT_EQ(other_rate.error().code, audio_error::unsupported_format);
    EXPECT_EQ(other_rate.error().hresult_text(),
              "The audio engine does not support the requested format. (0x88890008)");
    // The format is the supported one here, so the flow is the reason; 0x80070057 is E_INVALIDARG.
    const auto wrong_flow = input->build_output_stream({2, 48000, SampleFormat::F32, std::nullopt}, nullptr, nullptr);
    ASSERT_FALSE(wrong_flow.has_value());
    EXPECT_EQ(wrong_flow.error().code, 0x80070057u);
}

}  // namespace
}  // namespace ostrelle::platform
