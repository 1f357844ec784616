// The whole road through the real driver in the simulated machine: a microphone's samples come
// back in a recording application on "Microphone (Ostrelle)"; the driver missing, installed and
// held by another process; default changes and unplugging; the monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/monitor.h"
#include "audio/resampler.h"
#include "audio/road_fixture.h"
#include "logging/log.h"
#include "platform/sim/sim_device_io.h"

namespace ostrelle::audio {
namespace {

TEST_F(RoadTest, AMicrophonesSamplesReturnInTheRecordingDelayedByTheLatency) {
    make_machine(true);
    std::vector<float> wav(48000);
    std::vector<std::int16_t> source(wav.size());
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < wav.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        source[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768);
        if (i == 0) source[i] = 20000;
        wav[i] = static_cast<float>(source[i]) / 32768.0f;
    }
    // The microphone plays the WAV from its stream's first period on.
    const std::string usb = add_microphone("USB Mic", {48000, 1, SampleFormat::I16, std::nullopt},
                                           SimAudioSource::wav(wav, 48000, 1));
    start_engine("USB Mic");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    start_recording();
    std::size_t mark = 0;
    for (int i = 0; i < 2000 && machine->audio().playing_count(usb) == 0; ++i) {
        mark = take_recorded().size();
        run(1ms);
    }
    ASSERT_EQ(machine->audio().playing_count(usb), 1u);
    run(1500ms);
    const auto got = take_recorded();
    auto first = std::find_if(got.begin() + static_cast<std::ptrdiff_t>(mark), got.end(), [](std::int16_t s) { return s != 0; });
    if (first == got.end()) {  // what the road did, to see why nothing came back
        std::printf("recorded %zu mark %zu\n", got.size(), mark);
        for (const auto& r : log.records()) {
            if (r.level <= logging::Level::Info) {
                std::string f;
                for (auto& x : r.fields) f += " " + x.name + "=" + x.value;
                std::printf("%s %s%s\n", r.target.c_str(), r.message.c_str(), f.c_str());
            }
        }
    }
    ASSERT_NE(first, got.end());
    const auto latency = static_cast<std::size_t>(first - got.begin());
    std::printf("road latency from the microphone's start: %.1f ms\n", static_cast<double>(latency - mark) / 48.0);
    ASSERT_GE(got.size() - latency, source.size()) << "the whole WAV came back";
    for (std::size_t i = 0; i < source.size(); ++i) {
        ASSERT_EQ(got[latency + i], float_to_i16_truncating(static_cast<float>(source[i]) * (1.0f / 32768.0f)))
            << "sample " << i;
    }
}

TEST_F(RoadTest, ResampledMicrophonesGiveAContinuousTone) {
    make_machine(true);
    for (const auto& [name, config] :
         {std::pair<std::string, platform::AudioConfig>{"Line 44k", {44100, 2, SampleFormat::I16, std::nullopt}},
          std::pair<std::string, platform::AudioConfig>{"Studio 96k", {96000, 2, SampleFormat::F32, std::nullopt}}}) {
        add_microphone(name, config, SimAudioSource::sine(1000.0, 0.5));
    }
    start_engine("Line 44k");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    start_recording();
    for (const std::string name : {"Line 44k", "Studio 96k"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::SetDevice{name}}));
        run(300ms);
        const std::size_t from = take_recorded().size();
        run(500ms);
        const auto got = take_recorded();
        ASSERT_GE(got.size(), from + 20000);
        // A 1 kHz tone at -6 dBFS: no gap, no jump beyond one sample step of the sine.
        const double max_step = 0.5 * 32767.0 * 2.0 * std::numbers::pi * 1000.0 / 48000.0 * 1.1;
        int peak = 0;
        for (std::size_t i = from + 1; i < got.size(); ++i) {
            ASSERT_LE(std::abs(got[i] - got[i - 1]), max_step) << "discontinuity at " << i;
            peak = std::max(peak, std::abs(static_cast<int>(got[i])));
        }
        EXPECT_NEAR(peak, 16383, 400);
    }
}

TEST_F(RoadTest, TheDriverMissingThenInstalled) {
    make_machine(false);
    start_engine("");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::DriverMissing; }, 2s));
    ASSERT_TRUE(machine->driver().install());
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::DeviceListChanged{}}));
    EXPECT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 500ms));
}

TEST_F(RoadTest, TheDriverRemovedAndReinstalledUnderARecordingApplication) {
    make_machine(true);
    add_microphone("USB Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::sine(300, 0.3));
    start_engine("USB Mic");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    start_recording();
    ASSERT_TRUE(run_until([&] { return take_recorded().size() > 48000; }, 3s));

    // Removed from outside while the engine holds the channel: the device list change is enough
    // to learn it, well before the next poll.
    machine->driver().uninstall();
    application.reset();
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::DeviceListChanged{}}));
    EXPECT_TRUE(run_until([&] { return status->get().code == Code::DriverMissing; }, 200ms));

    ASSERT_TRUE(machine->driver().install());
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::DeviceListChanged{}}));
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 500ms));
    {
        std::lock_guard<std::mutex> g(recorded_mutex);
        recorded.clear();
    }
    start_recording();
    EXPECT_TRUE(run_until(
        [&] {
            const auto got = take_recorded();
            return std::count_if(got.begin(), got.end(), [](std::int16_t s) { return s != 0; }) > 4800;
        },
        3s))
        << "the microphone's audio reaches the recording again";
}

TEST_F(RoadTest, TheDriverRemovedIsFoundByThePollWithoutANotification) {
    make_machine(true);
    start_engine("");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    machine->driver().uninstall();
    EXPECT_TRUE(run_until([&] { return status->get().code == Code::DriverMissing; }, 1100ms));
    ASSERT_TRUE(machine->driver().install());
    EXPECT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2100ms)) << "the back-off retries find it";
}

TEST_F(RoadTest, AChannelHeldByAnotherProcessIsBusy) {
    make_machine(true);
    platform::sim::SimDeviceIo other(machine->driver().host(), machine->sync(), machine->faults(), "recorder");
    auto held = open_render_pipe(other);
    ASSERT_TRUE(held);
    start_engine("");
    EXPECT_TRUE(run_until([&] { return status->get().code == Code::DriverBusy; }, 2s));
}

TEST_F(RoadTest, DefaultChangesAndUnplugging) {
    make_machine(true);
    const std::string usb = add_microphone("USB Mic", {48000, 1, SampleFormat::I16, std::nullopt},
                                           SimAudioSource::sine(300, 0.3));
    const std::string headset = add_microphone("Headset", {16000, 1, SampleFormat::I16, std::nullopt},
                                               SimAudioSource::sine(300, 0.3));
    machine->audio().set_default(AudioFlow::Capture, usb);
    start_engine("default");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    start_recording();
    ASSERT_TRUE(run_until([&] { return machine->audio().playing_count(usb) == 1; }, 2s));

    // The default moves: the next generation captures the new device.
    machine->audio().set_default(AudioFlow::Capture, headset);
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::DeviceListChanged{}}));
    EXPECT_TRUE(run_until([&] { return machine->audio().playing_count(headset) == 1; }, 2s));
    EXPECT_TRUE(run_until([&] { return machine->audio().stream_count(usb) == 0; }, 2s));

    // Unplugged: the generation fails; the next request comes 5 s later.
    machine->audio().set_state(headset, platform::endpoint_state::unplugged);
    machine->audio().set_default(AudioFlow::Capture, usb);
    ASSERT_TRUE(run_until([&] { return log.count(logging::Level::Error, kPhysicalInputLogTarget, "Physical capture failed") >= 1; }, 2s));
    run(4500ms);
    EXPECT_EQ(machine->audio().playing_count(usb), 0u) << "no request before 5 s";
    EXPECT_TRUE(run_until([&] { return machine->audio().playing_count(usb) == 1; }, 2s));

    // After the engine's end no thread of the road runs (capture workers finish their teardown).
    EXPECT_GT(threads.live->load(), 3);
    stop_engine();
    EXPECT_TRUE(run_until([&] { return threads.live->load() == 0; }, 2s)) << threads.live->load() << " still running";
}

// GCC says it builds under a sanitizer by a macro, clang by a feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTRELLE_CLANG_SANITIZER 1
#endif
#endif
#ifndef OSTRELLE_CLANG_SANITIZER
#define OSTRELLE_CLANG_SANITIZER 0
#endif

// A microphone whose clock runs a thousandth fast or slow against the driver's, for a minute of
// the machine's time. It plays a ramp, so that every recorded sample names the sample of the
// microphone behind it: the recording must step through them one by one, with at most a single
// sample dropped or repeated here and there, and its latency must stay within one period.
class DriftRoadTest : public RoadTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(DriftRoadTest, TheRecordingFollowsTheMicrophoneSampleBySample) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || OSTRELLE_CLANG_SANITIZER
    // A minute of the machine's time in 1 ms steps: too long under a sanitizer, and the threads'
    // hand-overs it passes through are the other road tests' too.
    GTEST_SKIP() << "a minute of simulated time is for the plain build";
#endif
    const std::uint32_t actual_rate = GetParam();
    constexpr std::int32_t kRamp = 30000;
    constexpr std::int32_t kLow = 1000;
    std::vector<float> ramp(kRamp);
    for (std::int32_t i = 0; i < kRamp; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(kLow + i) / 32768.0f;
    // What the road makes of each ramp value: back from the recording to the ramp's position.
    std::vector<std::int32_t> position(65536, -1);
    for (std::int32_t i = 0; i < kRamp; ++i) {
        const std::int16_t out = float_to_i16_truncating(ramp[static_cast<std::size_t>(i)]);
        ASSERT_EQ(position[static_cast<std::uint16_t>(out)], -1) << "the road keeps ramp values apart";
        position[static_cast<std::uint16_t>(out)] = i;
    }

    make_machine(true);
    SimAudioDevice device;
    device.name = "USB Mic";
    device.config = {48000, 1, SampleFormat::I16, std::nullopt};
    device.source = SimAudioSource::wav(ramp, 48000, 1, true);
    device.actual_rate = actual_rate;
    const std::string usb = machine->audio().add_device(std::move(device));
    start_engine("USB Mic");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    start_recording();
    ASSERT_TRUE(run_until([&] { return machine->audio().playing_count(usb) == 1; }, 2s));
    run(500ms);
    const std::size_t from = take_recorded().size();
    run(60s);
    const auto got = take_recorded();
    ASSERT_GT(got.size(), from + 60 * 47000);

    // The microphone's samples behind the recording, against the recording's own count scaled to
    // the microphone's clock: their difference is the latency, in the microphone's samples.
    const double ratio = static_cast<double>(actual_rate) / 48000.0;
    std::int64_t advanced = 0;
    double lowest = 0.0;
    double highest = 0.0;
    std::size_t dropped = 0;
    std::size_t repeated = 0;
    std::int64_t previous_step = 1;
    for (std::size_t i = from + 1; i < got.size(); ++i) {
        const std::int32_t before = position[static_cast<std::uint16_t>(got[i - 1])];
        const std::int32_t now = position[static_cast<std::uint16_t>(got[i])];
        ASSERT_TRUE(before >= 0 && now >= 0) << "a sample that is not the microphone's at " << i << ": " << got[i];
        const std::int64_t step = ((now - before) % kRamp + kRamp) % kRamp;
        ASSERT_LE(step, 2) << "more than one sample dropped at " << i;
        ASSERT_FALSE(step == 0 && previous_step == 0) << "a sample repeated more than once at " << i;
        dropped += step == 2 ? 1 : 0;
        repeated += step == 0 ? 1 : 0;
        previous_step = step;
        advanced += step;
        const double latency = static_cast<double>(i - from) * ratio - static_cast<double>(advanced);
        lowest = std::min(lowest, latency);
        highest = std::max(highest, latency);
    }
    std::printf("%u Hz: %zu dropped, %zu repeated, latency moved %.1f to %.1f samples\n", actual_rate, dropped,
                repeated, lowest, highest);
    EXPECT_GE(lowest, -480.0);
    EXPECT_LE(highest, 480.0);
}

INSTANTIATE_TEST_SUITE_P(AThousandthFastAndSlow, DriftRoadTest, ::testing::Values(48048u, 47952u));

}  // namespace
}  // namespace ostrelle::audio
