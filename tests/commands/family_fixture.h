// The driver, hotkey, window, widget, guide and update commands over the real shell core on the
// simulated desktop, a simulated machine for files and processes, and the shared state record with
// recording fakes for the microphone permission and the hotkey runtime.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "config/store.h"
#include "platform/shell/sim/test_shell.h"
#include "platform/sim/sim_machine.h"
#include "state/app_state.h"
#include "call_outcome.h"

namespace ostrelle::commands::testing {

using virtual_mic::MicrophoneAccess;

class FakeAccessProvider final : public virtual_mic::MicrophoneAccessProvider {
public:
    MicrophoneAccess current_access() override {
        std::lock_guard lock(mutex);
        return current;
    }
    // The answer also becomes the current access, as after a real prompt. With current
    // NotDetermined and answer Denied, one request returns Denied, later readings give Denied and
    // requests is 1.
    MicrophoneAccess request_access() override {
        std::lock_guard lock(mutex);
        ++requests;
        current = answer;
        return answer;
    }
    std::optional<std::string> privacy_settings_uri() const override { return uri; }

    std::mutex mutex;
    MicrophoneAccess current = MicrophoneAccess::Granted;
    MicrophoneAccess answer = MicrophoneAccess::Granted;
    int requests = 0;
    std::optional<std::string> uri = "ms-settings:privacy-microphone";
};

// Records settings in the order they arrive, those from start included. Setting stopped makes
// apply_settings and both capture calls fail with kRuntimeUnavailable; start, check_availability
// and suspend ignore it.
class FakeHotkeyBackend final : public hotkey::HotkeyBackend {
public:
    base::Status start(base::Sender<hotkey::HotkeyRuntimeCommand>, hotkey::HotkeySettings settings) override {
        applied.push_back(std::move(settings));
        return {};
    }
    base::Status apply_settings(hotkey::HotkeySettings settings) override {
        // Fails before recording, so refused settings never appear in applied.
        if (stopped) return base::fail(std::string(hotkey::kRuntimeUnavailable));
        applied.push_back(std::move(settings));
        // exchange clears the hook before it runs, so a hook that itself calls apply_settings does
        // not start again. The new settings are already in applied when it is called.
        if (auto once = std::exchange(on_apply, nullptr)) once();
        return {};
    }
    hotkey::HotkeyConflict check_availability(hotkey::HotkeyBinding) override {
        ++probes;
        return {hotkey::HotkeyConflictKind::None, ""};
    }
    base::Status begin_capture() override {
        if (stopped) return base::fail(std::string(hotkey::kRuntimeUnavailable));
        capturing = true;
        return {};
    }
    base::Status cancel_capture() override {
        if (stopped) return base::fail(std::string(hotkey::kRuntimeUnavailable));
        capturing = false;
        return {};
    }
    base::Status suspend() override { return {}; }

    std::vector<hotkey::HotkeySettings> applied;
    std::function<void()> on_apply;  // runs once, in the next apply_settings
    int probes = 0;
    bool capturing = false;
    bool stopped = false;
};

// What reached one page.
struct PageLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, base::Json>> events;

    // Returns copies in order of arrival, made under the lock because the page callback may be
    // adding events; the result is empty if the event never came.
    std::vector<base::Json> payloads(std::string_view event) {
        std::lock_guard lock(mutex);
        std::vector<base::Json> out;
        for (const auto& [name, payload] : events) {
            if (name == event) out.push_back(payload);
        }
        return out;
    }
};

class FamilyTest : public ::testing::Test {
protected:
    // The order matters: the data directory lies under the machine's root, the shell needs that
    // directory, and the state comes last because it takes what before_state prepared.
    void SetUp() override {
        auto made = platform::sim::SimMachine::create(clock);
        ASSERT_TRUE(made) << made.error().chain();
        machine = std::move(*made);
        dir = machine->root() / "data";
        std::filesystem::create_directories(dir);
        shell = std::make_unique<platform::shell::sim::TestShell>(platform::shell::build_context(), dir);
        shell->start();
        for (const char* label : {"main", "guide", "driver", "widget"}) {
            auto log = std::make_shared<PageLog>();
            pages[label] = log;
            // The callback holds its own shared pointer to the log, so the log stays valid for as
            // long as the shell keeps the callback.
            shell->core->connected(label, [log](std::string_view event, const base::Json& payload) {
                std::lock_guard lock(log->mutex);
                log->events.emplace_back(std::string(event), payload);
                return true;
            });
        }
        before_state();
        make_state();
    }

    // For fixtures whose state needs the machine (an installer, for example).
    virtual void before_state() {}

    void TearDown() override {
        // TearDown runs even when SetUp stopped early, for instance because the machine could not
        // be created, and then there is no shell to stop.
        if (shell) shell->stop();
    }

    // Builds the shared state from the members below and registers it (once: the store keeps the first).
    void make_state() {
        auto [sender, receiver] = base::unbounded<audio::EngineCommand>();
        // No engine runs behind this channel. The fixture keeps the receiving end, so commands
        // wait there until sent() takes them.
        engine = std::move(receiver);
        state::AppStateInit init;
        init.engine_commands = std::move(sender);
        init.hotkey_backend = hotkeys;
        auto cell = std::make_shared<state::MicrophoneAccessCell>();
        cell->provider = access;
        // Equals the provider's initial access, so the first reading counts as no change.
        cell->last = MicrophoneAccess::Granted;
        init.microphone_access = cell;
        init.runtime_capabilities = capabilities;
        init.app_data_dir = dir;
        // The fixture and the state share these atomics, so a change made on either side shows on
        // the other at once.
        init.driver_installed = driver_installed;
        init.mic_in_use = mic_in_use;
        init.deployment_policy = policy;
        // Null unless before_state built an installer.
        init.virtual_mic_installer = installer;
        state = std::make_shared<state::AppStateInner>(machine->platform(), std::move(init));
        app().manage(state);
    }

    platform::shell::App& app() { return shell->app(); }
    platform::Platform& platform() { return machine->platform(); }

    std::vector<base::Json> events(const std::string& label, std::string_view event) {
        // Lets the shell finish pending work first; otherwise an event still on its way could be
        // missed. The log is not cleared, so the result covers everything since SetUp, and an
        // unknown label makes at() throw.
        shell->settle();
        return pages.at(label)->payloads(event);
    }
    bool shown(const std::string& label) {
        shell->settle();
        return shell->windows->is_shown(label);
    }

    // The engine commands sent so far.
    std::vector<audio::EngineCommand> sent() {
        std::vector<audio::EngineCommand> out;
        while (auto command = engine.try_recv()) out.push_back(std::move(*command));
        return out;
    }
    static bool is_retry(const audio::EngineCommand& command) {
        return std::holds_alternative<audio::EngineCommand::Retry>(command.value);
    }

    config::AppConfig settings() {
        auto loaded = config::load_config(dir, platform());
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failed load the test continues with a default config.
        EXPECT_TRUE(loaded) << loaded.error().chain();
        return loaded ? *loaded : config::AppConfig{};
    }
    void save(const config::AppConfig& config) { ASSERT_TRUE(config::save_config(config, dir, platform())); }
    // Binary mode keeps line endings as they are on disk, so two results can be compared byte for
    // byte. A missing file gives an empty string.
    std::string config_bytes() {
        std::ifstream in(dir / "config.toml", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Declared before the machine that is created with it. Members are destroyed in reverse order,
    // so the state goes first, then the shell, the machine and last the clock.
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine;
    std::filesystem::path dir;
    std::unique_ptr<platform::shell::sim::TestShell> shell;
    std::map<std::string, std::shared_ptr<PageLog>> pages;

    std::shared_ptr<FakeAccessProvider> access = std::make_shared<FakeAccessProvider>();
    std::shared_ptr<FakeHotkeyBackend> hotkeys = std::make_shared<FakeHotkeyBackend>();
    // Starts as true; a fixture that needs the driver to be missing clears it before the test
    // body.
    std::shared_ptr<std::atomic<bool>> driver_installed = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> mic_in_use = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const driver_install::VirtualMicInstaller> installer;
    virtual_mic::RuntimeCapabilities capabilities;
    deployment_policy::DeploymentPolicy policy;
    base::Receiver<audio::EngineCommand> engine;
    std::shared_ptr<state::AppStateInner> state;
};

}  // namespace ostrelle::commands::testing
