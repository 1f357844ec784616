// The whole road through the real driver in the simulated machine: a microphone's samples come
// back in a recording application on "Microphone (Ostrelle)"; the driver missing, installed and
// held by another process; default changes and unplugging; the monitor.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrelle::audio
