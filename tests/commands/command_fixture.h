// The commands as the program runs them: the real shell core on the simulated desktop, one
// AppStateInner over a simulated machine (with or without the virtual microphone driver), the
// platform objects the virtual microphone control starts, a settings folder, and the engine's
// command channel whose receiving end the test reads. Calls go in through the bridge as a page's
// would; the events the main page would receive are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "autostart/start_at_login.h"
#include "base/clock.h"
#include "commands/dispatch.h"
#include "config/store.h"
#include "platform/shell/sim/test_shell.h"
#include "platform/sim/sim_machine.h"
#include "state/app_state.h"
#include "virtual_mic/windows/platform_runtime.h"

namespace ostrelle::commands::testing {

// What one call was answered with.
struct Answer {
    bool ok = false;
    Json value;
    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.ok ? "ok " : "err ") << base::dump_json(a.value);
}

// The main page's connection: every event it would receive.
struct PageEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;

    platform::shell::EventSendFn sender() {
        return [this](std::string_view event, const Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), payload);
            return true;
        };
    }
    std::vector<Json> payloads_of(std::string_view event) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& [name, payload] : events)
            if (name == event) out.push_back(payload);
        return out;
    }
};

// The mute routine's shell side as start-up registers it: events to every window.
class ShellMute final : public mute_control::MuteShell {
public:
    explicit ShellMute(App& app) : app_(app) {}
    base::Status emit(std::string_view event, const Json& payload) override {
        if (auto sent = app_.emit_all(event, payload); !sent) return base::fail(sent.error());
        return {};
    }
    void refresh_status_menu(bool muted) override { refreshed.push_back(muted); }
    std::vector<bool> refreshed;

private:
    App& app_;
};

class CommandFixture : public ::testing::Test {
protected:
    static constexpr std::string_view kRunEnded = "no answer: the run ended";
    // Set before SetUp (in a derived fixture's constructor): start without the driver; the local
    // monitor's thread refused by the machine.
    bool driver_installed = true;
    bool monitor_thread_fails = false;
    // The output level kept by the program instead of the endpoint.
    bool software_output_level = false;

    void SetUp() override {
        platform::sim::SimConfig config;
        config.driver_installed = driver_installed;
        auto made = platform::sim::SimMachine::create(clock, config);
        ASSERT_TRUE(made) << made.error().chain();
        machine = std::move(*made);
        data_dir = machine->root() / "data";
        std::filesystem::create_directories(data_dir);
        ASSERT_TRUE(config::load_config(data_dir, platform()));  // writes the defaults

        if (driver_installed) {
            // The driver's capture endpoint, whose level and mute the control owns.
            platform::sim::SimAudioDevice endpoint;
            endpoint.name = std::string(platform::sim::SimAudio::kDriverMicrophone);
            endpoint_id = machine->audio().add_device(endpoint);
        }
        auto runtime = virtual_mic::start_virtual_mic_control(platform(), false, 100.0F,
                                                              std::filesystem::path("resources"));
        ASSERT_TRUE(runtime) << runtime.error().chain();
        control.emplace(std::move(*runtime));

        auto [tx, rx] = base::unbounded<audio::EngineCommand>();
        engine_rx.emplace(std::move(rx));
        state::AppStateInit init;
        init.engine_commands = std::move(tx);
        init.hotkey_backend = control->hotkey_backend;
        init.endpoint_control = control->endpoint_control;
        init.virtual_mic_installer = control->installer;
        init.microphone_access = std::make_shared<state::MicrophoneAccessCell>();
        init.microphone_access->provider = control->microphone_access;
        init.microphone_access->last = virtual_mic::MicrophoneAccess::Granted;
        init.autostart = std::make_shared<autostart::WindowsAutostartPlatform>(platform().registry, platform().paths,
                                                                             std::vector<std::string>{});
        init.runtime_capabilities = control->capabilities;
        if (software_output_level)
            init.runtime_capabilities.virtual_microphone.output_level = virtual_mic::OutputLevelControl::Software;
        init.nc_enabled = true;
        init.vad_gate = {true, 0.5F, 300};
        init.selected_id = "default";
        init.app_data_dir = data_dir;
        init.capture_demand = demand;
        if (monitor_thread_fails)
            machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("virtual-mic-monitor"), 8);
        state = std::make_shared<state::AppStateInner>(platform(), std::move(init), monitor_opener());

        start_shell();
    }

    // A shell over the same state, as after the program started again.
    void start_shell() {
        if (shell) shell->stop();
        shell.reset();
        shell.emplace(platform::shell::build_context(), data_dir);
        shell->core->set_invoke_handler([](platform::shell::Invocation call) { return invoke_handler(std::move(call)); });
        shell->app().manage(state);
        // The machine outlives the shell; the handle only lends it.
        shell->app().manage(std::shared_ptr<platform::Platform>(std::shared_ptr<void>(), &platform()));
        mute_shell = std::make_shared<ShellMute>(shell->app());
        shell->app().manage(std::shared_ptr<mute_control::MuteShell>(mute_shell));
        shell->start();
        shell->core->connected("main", page.sender());
    }
    // False once a command ended the program's run (an exit or a restart).
    bool running() { return shell->app().run_on_main_thread([] {}).has_value(); }

    void TearDown() override {
        if (shell) shell->stop();
        shell.reset();
    }

    platform::Platform& platform() { return machine->platform(); }

    // One call from the main page through the bridge, and its single answer.
    Answer call(const std::string& command, Json args = Json::object()) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        shell->core->invoke("main", command, std::move(args),
                            [answer](bool ok, Json value) { answer->set_value(Answer{ok, std::move(value)}); });
        // A call that ends the run is never answered; any other unanswered call fails the test
        // instead of hanging it.
        for (int waited_ms = 0; waited_ms < 20000; waited_ms += 20) {
            if (future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return future.get();
            if (!running() && future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
                return {false, Json(kRunEnded)};
        }
        ADD_FAILURE() << command << " was never answered";
        return {false, Json("unanswered")};
    }
    Answer call_text(const std::string& command, std::string_view args) {
        auto parsed = base::parse_json(args);
        EXPECT_TRUE(parsed) << args;
        return call(command, parsed ? *parsed : Json::object());
    }
    // Lets events emitted by finished calls reach the page.
    std::vector<Json> events(std::string_view event) {
        shell->settle();
        return page.payloads_of(event);
    }

    // What reached the engine since the last look.
    std::vector<audio::EngineCommand::Variant> sent() {
        std::vector<audio::EngineCommand::Variant> out;
        while (auto c = engine_rx->try_recv()) out.push_back(c->value);
        return out;
    }
    void close_engine() { engine_rx.reset(); }

    std::string file() {
        std::ifstream in(data_dir / "config.toml", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    config::AppConfig saved() { return *config::load_config(data_dir, platform()); }

    // The monitor's streams are stood in for: opening fails while `monitor_open_error` is set.
    audio::OpenMonitorStreams monitor_opener() {
        return [this](std::shared_ptr<std::atomic<float>>) -> tl::expected<std::unique_ptr<audio::MonitorStreams>, std::string> {
            std::lock_guard lock(opener_mutex);
            if (monitor_open_error) return tl::unexpected(*monitor_open_error);
            return std::make_unique<audio::MonitorStreams>(nullptr, nullptr, "Microphone (Ostrelle)", "Speakers");
        };
    }
    void fail_monitor_open(std::optional<std::string> error) {
        std::lock_guard lock(opener_mutex);
        monitor_open_error = std::move(error);
    }

    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine;
    std::filesystem::path data_dir;
    std::string endpoint_id;  // the driver's capture endpoint, when installed
    std::optional<virtual_mic::PlatformRuntime> control;
    std::optional<audio::EngineCommandReceiver> engine_rx;
    std::shared_ptr<audio::CaptureDemand> demand = std::make_shared<audio::CaptureDemand>();
    std::shared_ptr<state::AppStateInner> state;
    std::shared_ptr<ShellMute> mute_shell;
    PageEvents page;
    std::optional<platform::shell::sim::TestShell> shell;

    std::mutex opener_mutex;
    std::optional<std::string> monitor_open_error;
};

// The same machine without the virtual microphone driver.
class NoDriverFixture : public CommandFixture {
protected:
    NoDriverFixture() { driver_installed = false; }
};

}  // namespace ostrelle::commands::testing
