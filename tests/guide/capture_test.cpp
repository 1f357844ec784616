// The guide's capture stream on the simulated machine's microphones, time moved by a ManualClock:
// opening refusals, the receive loop's ways to end, and the dry recording's fixed length. Every
// path leaves no stream behind.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "guide/capture.h"
#include "guide/processing.h"
#include "guide/guide_sim.h"
#include "guide/recording.h"
#include "logging/log.h"

namespace ostrelle::guide {
namespace {

using namespace std::chrono_literals;

using platform::AudioConfig;
using platform::SampleFormat;
using platform::sim::SimAudio;
using platform::sim::SimAudioSource;

// Joins the simulated microphones and their manual clock with a log capture. Audio arrives only
// when a test moves the clock and pumps the device, so sample counts and deadlines follow from the
// number of 10 ms steps and not from the speed of the machine.
class GuideCaptureTest : public ::testing::Test, public testing::SimMicrophones {
protected:
    // Runs the capture on a second thread while this one advances the clock. Called directly, the
    // capture would wait on a clock that nobody moves. Capturing by reference is sound because
    // `drive` collects the result before it returns.
    base::Result<std::vector<std::int16_t>> capture(const std::string& id, std::size_t wanted,
                                                    std::size_t minimum = 0, StopFlag stop = nullptr) {
        return drive([&] { return guide_capture_samples(context(), id, wanted, minimum, stop); });
    }
    logging::LogCapture log;
};

TEST_F(GuideCaptureTest, EachAcceptedFormatDeliversMono48k) {
    // Covers the three accepted formats, mono and stereo, a rate below and one above 48 kHz, and a
    // device that reports zero channels.
    const AudioConfig configs[] = {
        {48000, 1, SampleFormat::I16, std::nullopt}, {48000, 2, SampleFormat::U16, std::nullopt},
        {44100, 2, SampleFormat::F32, std::nullopt}, {96000, 1, SampleFormat::F32, std::nullopt},
        {48000, 0, SampleFormat::I16, std::nullopt},
    };
    int n = 0;
    for (const AudioConfig& config : configs) {
        const std::string name = "Mic " + std::to_string(n++);
        const std::string id = add(name, config, SimAudioSource::sine(1000, 0.5));
        // The count is in output samples at 48 kHz, so 4800 is 100 ms for any device rate. Devices
        // are opened by name here, while the simulator's own calls take the id.
        auto samples = capture(name, 4800);
        ASSERT_TRUE(samples) << name << ": " << samples.error().chain();
        EXPECT_EQ(samples->size(), 4800u) << name;
        const auto peak = *std::max_element(samples->begin(), samples->end());
        // Half of full scale is 0.5 * 32767, about 16383. The tolerance of 400 is roughly 2.4
        // percent.
        EXPECT_NEAR(peak, 16383, 400) << name;
        EXPECT_EQ(audio().stream_count(id), 0u) << name;
    }
    // The opening line names the device and its format, channels raised to 1.
    const auto records = log.records();
    // Searched from the end because each of the five captures logs this line and only the last one
    // had zero channels.
    const auto last = std::find_if(records.rbegin(), records.rend(),
                                   [](const logging::Record& r) { return r.message == "Guide: opening capture stream"; });
    ASSERT_NE(last, records.rend());
    EXPECT_EQ(last->find("device")->value, "Mic 4");
    EXPECT_EQ(last->find("channels")->value, "1");
    EXPECT_EQ(last->find("format")->value, "I16");
    EXPECT_EQ(last->find("sample_rate")->value, "48000");
}

TEST_F(GuideCaptureTest, RefusalsBeforeAnyStreamExists) {
    const std::string i32 = add("Studio (24-bit)", {48000, 2, SampleFormat::I32, std::nullopt});
    const std::string usb = add("Microphone (USB)", {48000, 1, SampleFormat::I16, std::nullopt});
    // The fault fires once. The last row of the table is the first to open this device and uses it
    // up, so the captures after the loop get past this step and reach the build and start faults.
    machine->faults().fail_next(SimAudio::kDefaultConfig.on(usb), platform::audio_error::device_invalidated);
    struct Case {
        std::string id;
        std::string message;
    };
    const Case cases[] = {
        {"", "No input device selected"},
        {"__ostrelle_no_input__", "No input device selected"},
        {"Ostrelle Mic", "Ostrelle cannot use its own virtual microphone as input"},
        {"Microphone (Elsewhere)", "Input device 'Microphone (Elsewhere)' not found"},
        {"Studio (24-bit)", "Unsupported microphone sample format for guide: I32"},
        {"Microphone (USB)", platform::SystemError{platform::audio_error::device_invalidated,
                                                   std::string(platform::audio_error_message(
                                                       platform::audio_error::device_invalidated))}
                                 .hresult_text()},
    };
    for (const Case& c : cases) {
        // A new channel for each case, since the sender is moved into the call.
        auto [sender, receiver] = base::unbounded<SampleBlock>();
        auto stream = guide_open_capture_stream(context(), c.id, std::move(sender));
        ASSERT_FALSE(stream) << c.id;
        // The chain equals the bare message, so these refusals carry no outer context.
        EXPECT_EQ(stream.error().chain(), c.message) << c.id;
    }
    EXPECT_EQ(audio().stream_count(i32), 0u);

    // A build failure carries the layer's message; a start failure is wrapped, the stream released.
    machine->faults().fail_next(SimAudio::kBuildStream.on(usb), platform::audio_error::device_in_use);
    auto built = capture("Microphone (USB)", 480);
    ASSERT_FALSE(built);
    // No cause means the build error is passed on unwrapped, with its HRESULT in the message text.
    EXPECT_EQ(built.error().cause(), nullptr);
    EXPECT_NE(built.error().message().find("0x8889000A"), std::string::npos) << built.error().message();

    machine->faults().fail_next(SimAudio::kPlay.on(usb), platform::audio_error::device_in_use);
    auto started = capture("Microphone (USB)", 480);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Failed to start guide capture stream");
    ASSERT_NE(started.error().cause(), nullptr);
    // The stream was already built when starting it failed, so the error path has to release it.
    EXPECT_EQ(audio().stream_count(usb), 0u);
}

TEST_F(GuideCaptureTest, TheDefaultDeviceAndAnUnreadableName) {
    const std::string usb = add("Microphone (USB)", {48000, 1, SampleFormat::I16, std::nullopt});
    ASSERT_TRUE(capture("default", 960));
    // A device whose name cannot be read opens as "unknown" once found through the default.
    machine->faults().fail_always(SimAudio::kReadName.on(usb), 0x80070005);
    auto [sender, receiver] = base::unbounded<SampleBlock>();
    auto opened = guide_open_capture_stream(context(), "default", std::move(sender));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "failed to identify the default input device");
}

TEST_F(GuideCaptureTest, DeadlineIsExpectedTimePlusFiveSeconds) {
    const std::string id = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt});
    audio().set_stalled(id, true);
    // Started by hand instead of through `drive`, which would keep stepping the clock past the
    // moment under test.
    auto capturing = std::async(std::launch::async, [&] { return guide_capture_samples(context(), "Mic", 48000, 0, nullptr); });
    // The capture must be waiting before time moves. If the clock jumped first, the deadline would
    // be counted from the later time and the last advance would not reach it.
    clock.await_waiters(1);
    // 48000 samples are 1 s of audio, plus 5 s gives a deadline at 6000 ms; this stops at 5990.
    clock.advance(5990ms);
    // Still waiting 10 ms before the deadline.
    EXPECT_EQ(capturing.wait_for(50ms), std::future_status::timeout);
    clock.await_waiters(1);
    clock.advance(10ms);
    auto samples = capturing.get();
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().message(), "Timed out waiting for microphone audio (captured 0 of 48000 samples)");
    EXPECT_EQ(audio().stream_count(id), 0u);
}

TEST_F(GuideCaptureTest, StopFlagWaitsForTheMinimumAndOvershootIsCut) {
    const std::string id = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt});
    // The flag is set before the capture begins, so the minimum alone decides the end: 25 blocks
    // of 480 make exactly 12000 samples, far short of the 480000 wanted.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    auto stopped = capture("Mic", 480000, 12000, stop);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->size(), 12000u);

    // 1,000 wanted from blocks of 480: the third block overshoots and is cut.
    auto cut = capture("Mic", 1000);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 1000u);
    // Without a flag set the minimum does not end the capture.
    auto running = capture("Mic", 4800, 480, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->size(), 4800u);
    EXPECT_EQ(audio().stream_count(id), 0u);
}

TEST_F(GuideCaptureTest, DroppedCallbacksEndAtOnceButAStalledDeviceReachesTheDeadline) {
    const std::string id = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt});
    int steps = 0;
    const base::TimePoint began = clock.now();
    // Dropping the callback also drops the sender it owns. That closes the channel, and the
    // receive loop ends without waiting for its deadline.
    auto dropped = drive([&] { return guide_capture_samples(context(), "Mic", 48000, 0, nullptr); },
                         [&] {
                             // This runs before the step it belongs to, so at the 11th call ten
                             // periods have been delivered: 10 * 480 = 4800 samples.
                             if (++steps == 11) audio().drop_callbacks(id);
                         });
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "Microphone capture stream stopped unexpectedly");
    // Far short of the 6 s deadline; the driving loop may advance the clock a few more steps on a
    // loaded machine before the capture thread sees the drop.
    EXPECT_LT(clock.now() - began, 2s);
    EXPECT_EQ(audio().stream_count(id), 0u);

    // The test is for equality with 11, so a counter left over from the first capture would never
    // match again and the device would not stall.
    steps = 0;
    auto stalled = drive([&] { return guide_capture_samples(context(), "Mic", 48000, 0, nullptr); },
                         [&] {
                             if (++steps == 11) audio().set_stalled(id, true);
                         });
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message(), "Timed out waiting for microphone audio (captured 4800 of 48000 samples)");
    EXPECT_EQ(audio().stream_count(id), 0u);

    // A stream error is only logged; with the device gone nothing more comes and the deadline ends it.
    audio().set_stalled(id, false);
    steps = 0;
    auto failed = drive([&] { return guide_capture_samples(context(), "Mic", 4800, 0, nullptr); },
                        [&] {
                            // Two periods have arrived by the third call, which gives the 960
                            // samples in the message.
                            if (++steps == 3) audio().fail_streams(id, platform::audio_error::device_invalidated);
                        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Timed out waiting for microphone audio (captured 960 of 4800 samples)");
    EXPECT_EQ(log.count(logging::Level::Warn, kLogTarget, "Guide capture stream error"), 1u);
}

TEST_F(GuideCaptureTest, DryRecordingHasExactlyTheClampedLength) {
    add("Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::sine(440, 0.25));
    struct Case {
        std::uint32_t requested_ms;
        std::size_t samples;
    };
    // Lengths are held between 1000 and 10000 ms at 48 samples per ms: 500 ms is raised to 48000
    // samples, 2500 ms gives 120000, and 60000 ms is cut to 480000.
    for (const Case c : {Case{0, 48000}, Case{500, 48000}, Case{1000, 48000}, Case{2500, 120000},
                         Case{60000, 480000}}) {
        auto recording = drive([&] { return guide_record_sample(context(), "Mic", c.requested_ms); });
        ASSERT_TRUE(recording) << recording.error().chain();
        const auto wav = base::base64_decode(recording->wav_base64);
        ASSERT_TRUE(wav);
        // A 44-byte header and two bytes per mono sample.
        EXPECT_EQ(wav->size(), 44 + 2 * c.samples) << c.requested_ms;
        // The waveform has 64 points whatever the length of the recording.
        EXPECT_EQ(recording->waveform.size(), 64u);
        EXPECT_FALSE(recording->clipped);
    }
    auto missing = drive([&] { return guide_record_sample(context(), "Nowhere", 1000); });
    ASSERT_FALSE(missing);
    // Unlike a direct capture, the recording adds its own context in front of the device error.
    EXPECT_EQ(missing.error().chain(), "Failed to capture guide sample: Input device 'Nowhere' not found");
}

// Each capture resolves its device afresh: a microphone plugged in later is found, one unplugged
// during a capture ends it at the deadline with what it delivered.
TEST_F(GuideCaptureTest, HotPlugIsSeenByTheNextCapture) {
    // No device has been added yet, so the lookup by name fails.
    EXPECT_EQ(capture("Mic", 480).error().message(), "Input device 'Mic' not found");
    const std::string id = add("Mic", {48000, 1, SampleFormat::I16, std::nullopt});
    ASSERT_TRUE(capture("Mic", 480));
    int steps = 0;
    auto unplugged = drive([&] { return guide_capture_samples(context(), "Mic", 4800, 0, nullptr); },
                           [&] {
                               // Two periods are in by the third call. Removing the device stops
                               // delivery but does not end the capture early, so it runs on to its
                               // deadline with 960 samples.
                               if (++steps == 3) audio().remove_device(id);
                           });
    ASSERT_FALSE(unplugged);
    EXPECT_EQ(unplugged.error().message(), "Timed out waiting for microphone audio (captured 960 of 4800 samples)");
    EXPECT_EQ(capture("Mic", 480).error().message(), "Input device 'Mic' not found");
}

// Record and process in one call: the recording's error unchanged, else the processing of its WAV.
TEST_F(GuideCaptureTest, RunSampleRecordsThenProcesses) {
    // The least a processor can be: it reports no model and leaves the output span untouched. The
    // checks below therefore look only at the recording, the added noise and the errors.
    class Copy final : public SampleProcessor {
    public:
        bool model_active() const override { return false; }
        void process_frame(std::span<const std::int16_t>, std::span<float>) override {}
    };
    const ProcessorFactory copy = [](const std::string&) { return std::make_unique<Copy>(); };
    add("Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::sine(440, 0.25));
    // The 200 ms asked for are raised to the one-second minimum, as in a plain recording.
    auto result = drive([&] { return guide_run_sample(context(), "Mic", "wind", 200, "label", copy); });
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(result->synthetic_noise_added);
    // 44 + 2 * 48000 = 96044 bytes.
    EXPECT_EQ(base::base64_decode(result->original_wav_base64)->size(), 96044u);
    auto missing = drive([&] { return guide_run_sample(context(), "Nowhere", "wind", 1000, "label", copy); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "Failed to capture guide sample: Input device 'Nowhere' not found");
}

}  // namespace
}  // namespace ostrelle::guide
