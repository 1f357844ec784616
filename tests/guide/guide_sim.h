// A simulated machine with microphones in manual pacing, and a driver that runs a guide operation
// on its own thread while moving the clock in 10 ms steps whenever that thread waits on it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "guide/context.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::guide::testing {

using namespace std::chrono_literals;

class SimMicrophones {
public:
    SimMicrophones() { machine->audio().set_pacing(platform::sim::SimAudio::Pacing::Manual); }

    platform::sim::SimAudio& audio() { return machine->audio(); }
    GuideContext context() { return GuideContext::from(machine->platform()); }

    std::string add(std::string name, platform::AudioConfig config,
                    platform::sim::SimAudioSource source = platform::sim::SimAudioSource::sine(440, 0.5)) {
        platform::sim::SimAudioDevice device;
        device.name = std::move(name);
        device.config = config;
        device.source = source;
        return audio().add_device(std::move(device));
    }

    // One step of audio time: the clock moves and every due period is delivered.
    void step(base::Duration d = 10ms) {
        clock.advance(d);
        audio().pump();
    }

    // Runs `body` on a thread; each time it waits on the clock, `between()` runs and time moves one
    // step. Returns the body's result.
    template <class F, class Between>
    auto drive(F body, Between between, base::Duration d = 10ms) {
        auto result = std::async(std::launch::async, std::move(body));
        while (result.wait_for(0s) != std::future_status::ready) {
            if (clock.waiter_count() == 0) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            between();
            step(d);
        }
        return result.get();
    }
    template <class F>
    auto drive(F body, base::Duration d = 10ms) {
        return drive(std::move(body), [] {}, d);
    }

    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
};

}  // namespace ostrelle::guide::testing
