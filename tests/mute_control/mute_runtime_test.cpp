// Mute control over the real system mute runtime on the simulated machine: an unmute the endpoint
// answers too late is carried out by the runtime afterwards and its notification dropped as the
// program's own, so the program must put the endpoint back itself.
#include <gtest/gtest.h>

#include <thread>

#include "mute_fakes.h"
#include "virtual_mic/windows/system_mute_runtime.h"

namespace ostrelle::mute_control {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimAudio;
using platform::sim::SimMachine;

TEST(MuteOverTheRuntime, ALateUnmuteIsPutBackByTheNextRequest) {
    base::ManualClock clock;
    auto machine = SimMachine::create(clock).value();
    platform::sim::SimAudioDevice microphone;
    microphone.name = std::string(SimAudio::kDriverMicrophone);
    const std::string id = machine->audio().add_device(microphone);
    machine->audio().set_endpoint_mute(id, true);

    auto started = virtual_mic::start_system_mute_runtime(machine->platform(), true);
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(started->initial_muted);
    config::ConfigStore store(machine->platform().files);
    const auto dir = machine->root() / "data";
    std::filesystem::create_directories(dir);
    MuteState state(true);
    testing::FakeShell shell;
    testing::FakeEngine engine;
    MuteControl control{state, shell, engine, *started->control, store, dir, machine->platform().sound};

    machine->audio().delay_next_volume_call(id, 2500ms);
    MuteResult unmuted;
    std::thread caller([&] { unmuted = apply_mute(control, MuteAction::Unmute, MuteSource::MainUi, true); });
    clock.await_waiters(2);
    clock.advance(2s);
    caller.join();
    ASSERT_FALSE(unmuted);
    EXPECT_EQ(unmuted.error(), "Could not unmute the virtual microphone: system endpoint runtime did not respond");
    EXPECT_TRUE(state.muted);
    EXPECT_TRUE(engine.sent().empty());

    clock.advance(500ms);  // the runtime unmutes the endpoint after all
    for (int i = 0; i < 1000 && machine->audio().endpoint_mute(id) != false; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(machine->audio().endpoint_mute(id), false);
    machine->audio().flush_notifications();
    EXPECT_FALSE(started->external_mute.try_recv());  // dropped as the program's own
    // The next request, for the state in force, mends it.
    EXPECT_EQ(apply_mute(control, MuteAction::Mute, MuteSource::Tray, true), true);
    EXPECT_EQ(machine->audio().endpoint_mute(id), true);
    EXPECT_FALSE(state.mute_out_of_sync);
    EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace ostrelle::mute_control
