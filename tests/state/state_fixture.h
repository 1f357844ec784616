// A simulated machine, a settings folder and one AppStateInner over an engine channel the test
// holds the receiving end of.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "config/store.h"
#include "platform/sim/sim_machine.h"
#include "state/app_state.h"
#include "widget/fake_app.h"

namespace ostrelle::state::testing {

using ostrelle::testing::Emitted;
using ostrelle::testing::FakeApp;

class StateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::SimConfig config;
        config.driver_installed = driver_installed_at_start;
        auto made = platform::sim::SimMachine::create(clock, config);
        ASSERT_TRUE(made) << made.error().chain();
        machine = std::move(*made);
        data_dir = machine->root() / "data";
        std::filesystem::create_directories(data_dir);
        app = std::make_shared<FakeApp>();
        app->data_dir = data_dir;
        app->main_thread_at_once = true;
        app->fake_runtime().hold = true;
        auto [tx, rx] = base::unbounded<audio::EngineCommand>();
        // The test side keeps the receiver; dropping it is how close_engine makes later sends
        // fail.
        engine_rx.emplace(std::move(rx));
        AppStateInit init;
        init.engine_commands = std::move(tx);
        init.app_data_dir = data_dir;
        init.selected_id = "default";
        init.vad_gate = {true, 0.5f, 300};
        init.nc_enabled = true;
        state = std::make_shared<AppStateInner>(machine->platform(), std::move(init));
    }

    // Takes the waiting commands in the order they were sent and does not block when none is left.
    // Not to be called after close_engine, which leaves engine_rx without a value to dereference.
    std::vector<audio::EngineCommand::Variant> sent() {
        std::vector<audio::EngineCommand::Variant> out;
        while (auto c = engine_rx->try_recv()) out.push_back(c->value);
        return out;
    }
    void close_engine() { engine_rx.reset(); }

    platform::Platform& platform() { return machine->platform(); }

    // Read during SetUp, so a derived fixture has to set it before calling this class's SetUp.
    bool driver_installed_at_start = false;
    // Members are destroyed in reverse order: the hold on state goes first, then the receiver and
    // the app, and the machine goes before the clock it was created with. Keep that order when
    // adding members.
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine;
    std::filesystem::path data_dir;
    std::shared_ptr<FakeApp> app;
    std::optional<audio::EngineCommandReceiver> engine_rx;
    std::shared_ptr<AppStateInner> state;
};

}  // namespace ostrelle::state::testing
