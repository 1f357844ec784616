// The whole road through the real driver in the simulated machine, on the machine's own clock: a
// microphone of the simulated machine, the engine, and a recording application of the system's
// audio engine on "Microphone (Ostrelle)".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/driver.h"
#include "audio/engine.h"
#include "audio/no_model.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "support/quiescence.h"
#include "virtual_mic/windows/session.h"

namespace ostrelle::audio {

using namespace std::chrono_literals;
using Code = AudioEngineStatus::Code;
using platform::AudioFlow;
using platform::SampleFormat;
using platform::sim::SimAudio;
using platform::sim::SimAudioDevice;
using platform::sim::SimAudioSource;

class RoadTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    // What the engine starts with: no model (the audio passes unchanged and undelayed) unless a
    // test loads one.
    noise::ModelLoader model_loader = ostrelle::testing::no_model();
    bool nc_enabled = false;
    bool vad_enabled = false;
    std::unique_ptr<platform::sim::SimMachine> machine;
    EngineCommandSender commands;
    std::shared_ptr<EngineStatusCell> status = std::make_shared<EngineStatusCell>();
    std::shared_ptr<CaptureDemand> demand = std::make_shared<CaptureDemand>();
    std::thread engine;
    logging::LogCapture log;

    // The machine's threads, counted, so that a test can see them all end.
    struct CountingThreads final : platform::Threads {
        platform::Threads* inner = nullptr;
        std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
        platform::SystemResult<platform::JoinHandle> spawn(std::string name, std::function<void()> body,
                                                           platform::ThreadOptions options) override {
            live->fetch_add(1);
            auto started = inner->spawn(
                std::move(name),
                [live = live, body = std::move(body)] {
                    body();
                    live->fetch_sub(1);
                },
                options);
            if (!started) live->fetch_sub(1);
            return started;
        }
    };
    CountingThreads threads;
    std::optional<platform::Platform> counted;

    platform::Platform& road_platform() {
        if (!counted) {
            threads.inner = &machine->platform().threads;
            const platform::Platform& p = machine->platform();
            counted.emplace(platform::Platform{p.clock, p.sync, p.mmcss, p.libraries, p.environment, p.paths, p.registry,
                                               p.processes, p.device_io, p.files, threads, p.installer, p.audio_devices, p.input,
                                               p.sound, p.process_runner});
        }
        return *counted;
    }

    // The recording application.
    std::mutex recorded_mutex;
    std::vector<std::int16_t> recorded;

    void SetUp() override {}
    void TearDown() override {
        if (application) machine->driver().stop_recording(*application);
        stop_engine();
        // Capture workers are never joined: let every thread of the road end before the machine.
        for (int i = 0; i < 5000 && threads.live->load() != 0; ++i) std::this_thread::sleep_for(1ms);
        counted.reset();
        machine.reset();
    }

    void make_machine(bool driver_installed) {
        platform::sim::SimConfig config;
        config.driver_installed = driver_installed;
        machine = platform::sim::SimMachine::create(clock, config).value();
        machine->audio().set_pacing(SimAudio::Pacing::Manual);
    }

    std::string add_microphone(std::string name, platform::AudioConfig config, SimAudioSource source) {
        SimAudioDevice device;
        device.name = std::move(name);
        device.config = config;
        device.source = std::move(source);
        return machine->audio().add_device(std::move(device));
    }

    void start_engine(std::string device) {
        auto [sender, receiver] = base::unbounded<EngineCommand>();
        commands = std::move(sender);
        AudioEngineContext context;
        context.commands = std::move(receiver);
        context.device_id = std::move(device);
        context.session_factory = std::make_shared<virtual_mic::DriverSessionFactory>(road_platform());
        context.model_loader = model_loader;
        context.nc_enabled = nc_enabled;
        context.vad_enabled = vad_enabled;
        context.status = status;
        context.capture_demand = demand;
        EngineDeps deps(road_platform());
        deps.find_product_processes = []() -> base::Result<std::vector<std::uint32_t>> { return std::vector<std::uint32_t>{}; };
        engine = std::thread([context = std::make_shared<AudioEngineContext>(std::move(context)), deps]() mutable {
            audio_engine_thread(std::move(*context), deps);
        });
    }
    void stop_engine() {
        if (!engine.joinable()) return;
        (void)commands.send(EngineCommand{EngineCommand::Shutdown{}});
        // The engine may sit in a wait on the machine's clock.
        for (int i = 0; i < 200 && engine.joinable(); ++i) {
            clock.advance(10ms);
            std::this_thread::sleep_for(1ms);
            if (status->get().code == Code::Unavailable) break;
        }
        engine.join();
    }

    // Advances the machine's time in 1 ms steps. After each, waits in real time until every thread
    // the step woke has blocked again, so that a loaded machine only makes the test slower: the
    // driver's 1 s handshake and the engine's bridging are machine time. What the new time woke
    // (the engine's pass) ends before the devices' periods run: left to race, the two order
    // differently on a busy machine and the road's latency differs by a frame.
    void run(base::Duration total) {
        for (base::Duration t{}; t < total; t += 1ms) {
            clock.advance(1ms);
            settle();
            machine->audio().pump();
            settle();
        }
    }
    void settle() {
        if (!ostrelle::testing::wait_until_quiet()) ADD_FAILURE() << "a thread of the road never blocked";
    }

    bool run_until(const std::function<bool()>& done, base::Duration limit) {
        for (base::Duration t{}; t < limit && !done(); t += 10ms) run(10ms);
        return done();
    }

    void start_recording() {
        ASSERT_TRUE(machine->audio().ensure_com_initialized());
        auto endpoints =
            platform::list_endpoints(machine->audio(), AudioFlow::Capture, platform::endpoint_state::active).value();
        platform::AudioEndpointRef mic;
        for (auto& e : endpoints) {
            if (e->friendly_name().value_or(u"") == u"Microphone (Ostrelle)") mic = e;
        }
        ASSERT_TRUE(mic) << "the virtual microphone is listed while the engine holds the channel";
        const platform::AudioConfig config = mic->default_config().value();
        ASSERT_EQ(config.sample_rate, 48000u);
        ASSERT_EQ(config.format, SampleFormat::I16);
        ASSERT_EQ(config.channels, 1u);
        // A recording application of the system's audio engine, handed each period it reads.
        // Starting it asks the engine (the channel's client) to answer the driver; the engine answers
        // on the driver's event, so time stands still meanwhile and a slow machine cannot make the
        // driver's 1 s wait for the answer run out.
        std::atomic<bool> played{false};
        std::thread player([&] {
            auto started = machine->driver().start_recording([this](std::span<const std::uint8_t> bytes) {
                std::lock_guard<std::mutex> g(recorded_mutex);
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                    recorded.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
                }
            });
            ASSERT_TRUE(started);
            application = *started;
            played = true;
        });
        for (int i = 0; i < 10000 && !played; ++i) std::this_thread::sleep_for(1ms);
        player.join();
        ASSERT_TRUE(played);
    }
    std::optional<std::size_t> application;
    std::vector<std::int16_t> take_recorded() {
        std::lock_guard<std::mutex> g(recorded_mutex);
        return recorded;
    }
};

}  // namespace ostrelle::audio
