/*
 * Runs setup_app against services that record the name of each step, and compares the record with
 * one fixed order. A test can make one named step fail, or set what a service answers, then look
 * at the recorded steps, the warnings, the registered state and the context handed to the engine.
 * The fixture has to build the simulated machine while its members are constructed, since the
 * services need its platform. Two table tests call the start-up decisions on input device and mute
 * directly, without the fixture.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "app/program_services.h"
#include "commands/driver_commands.h"
#include "logging/log.h"
#include "state/state_fixture.h"

namespace ostrelle::app {
namespace {

// Only launched_minimized carries a value that a test chooses. Reconciling is replaced in
// RecordingServices, so the registration calls here have nothing to do.
class FakeAutostart final : public autostart::AutostartPlatform {
public:
    explicit FakeAutostart(bool minimized) : minimized_(minimized) {}
    base::Result<autostart::StartOnBootStatus> is_enabled(const autostart::AutostartApp&) const override {
        return base::fail("unused");
    }
    base::Status set_enabled(const autostart::AutostartApp&, bool) override { return {}; }
    bool launched_minimized() const override { return minimized_; }
    base::Result<bool> remove_legacy_registration() override { return false; }
    std::string startup_settings_uri() const override { return {}; }

private:
    bool minimized_;
};

// Answers what the test sets.
class SettableAccess final : public virtual_mic::MicrophoneAccessProvider {
public:
    virtual_mic::MicrophoneAccess current_access() override { return current; }
    virtual_mic::MicrophoneAccess request_access() override { return current; }
    std::optional<std::string> privacy_settings_uri() const override { return std::nullopt; }
    // The provider is shared with the runtime that start_virtual_mic_control returns, so a test
    // can change this answer after start-up and have it seen at the next query.
    std::atomic<virtual_mic::MicrophoneAccess> current{virtual_mic::MicrophoneAccess::Granted};
};

// Records each service call by name; `fail` names the one that fails.
class RecordingServices final : public SetupServices {
public:
    // Keeps a reference, so the platform has to outlive the services and the states made from it.
    explicit RecordingServices(platform::Platform& p) : platform_(p) {}

    platform::Platform& platform() override { return platform_; }
    base::Status create_directories(const std::filesystem::path&) override { return step("create_directories"); }
    base::Status init_logging(const std::filesystem::path&) override { return step("init_logging"); }
    std::shared_ptr<autostart::AutostartPlatform> make_autostart(platform::shell::App&) override {
        steps.push_back("make_autostart");
        return std::make_shared<FakeAutostart>(launched_minimized);
    }
    base::Result<config::AppConfig> load_config(const std::filesystem::path&) override {
        // The step is recorded before its failure is returned, so a failed load still shows up as
        // the last entry in the record.
        if (auto s = step("load_config"); !s) return tl::unexpected(s.error());
        return settings;
    }
    // The settings are kept even when the step fails. A save also adds an entry that kOrder does
    // not have, so an unexpected save breaks the order check as well.
    base::Status save_config(const config::AppConfig& saved, const std::filesystem::path&) override {
        saved_settings = saved;
        return step("save_config");
    }
    base::Status reconcile_autostart(autostart::AutostartPlatform&, std::string_view, config::AppConfig&,
                                     const std::filesystem::path&) override {
        return step("reconcile_autostart");
    }
    // An empty optional means success and a text is the error. The recorded step comes first; only
    // if it passes is the call handed on to `com`, when one is set.
    std::optional<std::string> initialize_com() override {
        if (!step("initialize_com")) return "CoInitializeEx returned HRESULT 0x80004005";
        return com ? com->initialize_com() : std::nullopt;
    }
    base::Result<devices::VirtualMicInspection> inspect_virtual_microphone() override {
        if (auto s = step("inspect_virtual_microphone"); !s) return tl::unexpected(s.error());
        return devices::VirtualMicInspection{true, "Microphone (Ostrelle)"};
    }
    base::Status register_device_notifications(base::Sender<devices::DeviceChange>) override {
        return step("register_device_notifications");
    }
    void unregister_device_notifications() override { steps.push_back("unregister_device_notifications"); }
    // With `resolved` unset the configured device is returned as it came in, as if it were
    // present. Setting `resolved` plays an unplugged or replaced device.
    std::string resolve_startup_device(std::string_view configured) override {
        steps.push_back("resolve_startup_device");
        return resolved.value_or(std::string(configured));
    }
    // Builds a runtime with no control behind it: the sending end of the channel goes away on
    // return, so no external mute arrives. The access provider is the shared object itself, which
    // lets later changes through.
    base::Result<virtual_mic::PlatformRuntime> start_virtual_mic_control(bool muted, float,
                                                                         platform::shell::App&) override {
        started_muted = muted;
        if (auto s = step("start_virtual_mic_control"); !s) return tl::unexpected(s.error());
        virtual_mic::PlatformRuntime runtime;
        auto [tx, rx] = base::unbounded<bool>();
        runtime.external_mute = std::move(rx);
        runtime.muted = muted;
        runtime.capabilities.widget_supported = widget_supported;
        runtime.microphone_access = access;
        runtime.driver_presence = virtual_mic::DriverPresenceWatch(true);
        return runtime;
    }
    // The first member stays null and the sender goes away on return, so start-up gets a valid
    // receiver on which no hotkey action arrives.
    base::Result<hotkey::HotkeyRuntime> start_hotkey_runtime(const hotkey::HotkeySettings&,
                                                            std::shared_ptr<hotkey::HotkeyBackend>) override {
        if (auto s = step("start_hotkey_runtime"); !s) return tl::unexpected(s.error());
        auto [tx, rx] = base::unbounded<hotkey::HotkeyAction>();
        return hotkey::HotkeyRuntime{nullptr, std::move(rx)};
    }
    // Runs the engine's body at once, so that its context can be looked at; the others never run.
    base::Status spawn_thread(std::string name, std::function<void()> body) override {
        // Compared before the next line moves the name away; afterwards its content could not be
        // relied on.
        const bool is_engine = name == "audio-engine";
        // The prefix is part of the recorded name, so `fail` has to be "spawn audio-engine" and
        // not "audio-engine". A failed spawn returns before the body can run.
        if (auto s = step("spawn " + std::move(name)); !s) return s;
        if (is_engine) body();
        return {};
    }
    std::shared_ptr<state::AppStateInner> make_state(state::AppStateInit init) override {
        steps.push_back("make_state");
        return std::make_shared<state::AppStateInner>(platform_, std::move(init));
    }
    // Looks the state up at the moment the titles are applied. Checking after start-up would not
    // show whether the state was registered before this step or after it.
    void apply_window_titles(platform::shell::App& app) override {
        state_registered_at_titles = app.try_state<state::AppStateInner>() != nullptr;
        steps.push_back("apply_window_titles");
    }
    platform::shell::ShellStatus create_status_menu(platform::shell::App&) override {
        return shell_step("create_status_menu");
    }
    platform::shell::ShellStatus create_widget_window(platform::shell::App&, const config::WidgetConfig&) override {
        return shell_step("create_widget_window");
    }
    void set_window_icons(platform::shell::Window&) override { steps.push_back("set_window_icons"); }
    platform::shell::ShellStatus maybe_open_initial_setup(platform::shell::App&, bool allowed) override {
        initial_setup_allowed = allowed;
        return shell_step("maybe_open_initial_setup");
    }
    void register_widget_controller(platform::shell::App&, bool enabled,
                                    std::shared_ptr<state::VisualizationConsumers>) override {
        widget_enabled = enabled;
        steps.push_back("register_widget_controller");
    }
    // Null is enough here, because spawn_thread does not run the forwarder's body, which would use
    // the ports.
    std::shared_ptr<ForwarderPorts> forwarder_ports(const platform::shell::AppHandle&,
                                                    std::shared_ptr<state::AppStateInner>) override {
        return nullptr;
    }
    // Takes over the context and returns at once, so the body that spawn_thread calls directly
    // ends and start-up goes on. A second run replaces the context of the first.
    void run_audio_engine(audio::AudioEngineContext context) override { engine.emplace(std::move(context)); }
    void run_level_emitter(LevelEmitterContext) override {}
    void run_event_forwarder(EventForwarderContext, std::shared_ptr<ForwarderPorts>) override {}
    void apply_startup_processing_defaults(platform::shell::App&, state::AppStateInner&) override {
        steps.push_back("apply_startup_processing_defaults");
    }

    // Grows across runs on the same fixture; a test that runs start-up more than once and checks
    // the order has to clear it in between.
    std::vector<std::string> steps;
    // Compared with the whole recorded name. It stays set until changed, so it affects later runs
    // too. Steps that push their name directly, such as make_state, cannot be made to fail this
    // way.
    std::string fail;
    config::AppConfig settings;
    std::optional<config::AppConfig> saved_settings;
    std::optional<std::string> resolved;
    bool launched_minimized = false;
    bool widget_supported = true;
    bool started_muted = false;
    bool state_registered_at_titles = false;
    std::optional<bool> initial_setup_allowed;
    std::optional<bool> widget_enabled;
    std::shared_ptr<SettableAccess> access = std::make_shared<SettableAccess>();
    std::optional<audio::AudioEngineContext> engine;
    // Where COM is initialised, when not only recorded.
    SetupServices* com = nullptr;

private:
    // Records first and fails second, which is what lets the failure table find the failed step
    // and check what follows it. The error text is the name with " broke" added, for example
    // "load_config broke".
    base::Status step(std::string name) {
        steps.push_back(name);
        if (name == fail) return base::fail(name + " broke");
        return {};
    }
    // Carries the outcome of step over to the shell's status type, whose error is the plain
    // message text.
    platform::shell::ShellStatus shell_step(std::string name) {
        if (auto s = step(std::move(name)); !s) return tl::unexpected(s.error().message());
        return {};
    }
    platform::Platform& platform_;
};

// The complete record of a run with default settings and widget support. Names that can be
// recorded but are missing here, such as save_config, set_window_icons and
// unregister_device_notifications, must not appear in such a run, since the whole vectors are
// compared.
const std::vector<std::string> kOrder = {
    "create_directories", "init_logging", "make_autostart", "load_config", "reconcile_autostart", "initialize_com",
    "inspect_virtual_microphone", "register_device_notifications", "resolve_startup_device",
    "start_virtual_mic_control", "start_hotkey_runtime", "spawn audio-engine", "make_state", "apply_window_titles",
    "create_status_menu", "create_widget_window", "maybe_open_initial_setup", "spawn level-emitter",
    "register_widget_controller", "spawn event-forwarder", "apply_startup_processing_defaults",
};

class SetupTest : public state::testing::StateFixture {
protected:
    base::Status run() { return setup_app(app, services); }
    // Initialised while the fixture is constructed, before gtest calls SetUp, so platform_ptr has
    // to bring the machine up itself. The base class is already constructed by then, so its
    // members can be used.
    RecordingServices services{*(platform_ptr())};
    platform::Platform* platform_ptr() {
        // The check keeps the base set-up from running again, which would replace the machine that
        // the services already refer to.
        if (!machine) StateFixture::SetUp();
        return &machine->platform();
    }
    // Empty on purpose: the base set-up has already run through platform_ptr, and gtest would
    // otherwise run it a second time.
    void SetUp() override {}
};

TEST_F(SetupTest, RunsInItsFixedOrderAndRegistersTheStateBeforeTheWindows) {
    ASSERT_TRUE(run());
    EXPECT_EQ(services.steps, kOrder);
    EXPECT_TRUE(services.state_registered_at_titles);
    auto registered = app->try_state<state::AppStateInner>();
    ASSERT_TRUE(registered);
    // Default settings select the default input, and the fake resolver returns the configured name
    // unchanged, so "default" arrives in the state.
    EXPECT_EQ(registered->device_selection.selected_id, "default");
    EXPECT_TRUE(registered->driver_installed->load());
    EXPECT_EQ(services.initial_setup_allowed, true);
    EXPECT_EQ(services.widget_enabled, true);
}

// Each row: the step that fails, whether start-up ends, and the step it ends after.
TEST_F(SetupTest, FailureRows) {
    struct Row {
        std::string fail;
        bool ends;
        std::string message;
    };
    // Some failures replace the cause with a text of their own: a failing load_config gives
    // "Failed to load config". Others pass the cause on, as in "create_status_menu broke". Rows
    // that do not end start-up leave the message empty, as it is not compared.
    const Row rows[] = {
        {"create_directories", true, "Failed to create app data directory"},
        {"load_config", true, "Failed to load config"},
        {"reconcile_autostart", false, ""},
        {"initialize_com", false, ""},
        {"inspect_virtual_microphone", false, ""},
        {"register_device_notifications", false, ""},
        {"start_virtual_mic_control", true, "start_virtual_mic_control broke"},
        {"start_hotkey_runtime", true, "start_hotkey_runtime broke"},
        {"spawn audio-engine", true, "Failed to spawn audio engine thread"},
        {"create_status_menu", true, "create_status_menu broke"},
        {"create_widget_window", true, "create_widget_window broke"},
        {"maybe_open_initial_setup", false, ""},
        {"spawn level-emitter", true, "Failed to spawn level-emitter thread"},
        {"spawn event-forwarder", true, "Failed to spawn event-forwarder thread"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fail);
        // The rows share one app and one services object, so without this the steps of earlier
        // rows would be counted in this one.
        services.steps.clear();
        services.fail = row.fail;
        auto done = run();
        EXPECT_EQ(!done, row.ends);
        if (!row.ends) {
            // A step that may fail must not cause a later one to be skipped, so the record equals
            // that of a run without failures.
            EXPECT_EQ(services.steps, kOrder);
            continue;
        }
        if (!done) {
            EXPECT_EQ(done.error().message(), row.message);
        }
        // The failed step is in the record too, so what lies behind it is what start-up still did
        // after the failure. For the rows that end start-up that is nothing, apart from the
        // clean-up checked below.
        auto at = std::find(services.steps.begin(), services.steps.end(), row.fail);
        ASSERT_NE(at, services.steps.end());
        if (row.fail == "start_virtual_mic_control") {
            // The notification client registered earlier is released.
            EXPECT_EQ(std::vector<std::string>(at + 1, services.steps.end()),
                      std::vector<std::string>{"unregister_device_notifications"});
        } else {
            EXPECT_EQ(at + 1, services.steps.end());
        }
    }
}

TEST_F(SetupTest, WarningsOfTheNonFatalRows) {
    logging::LogCapture log;
    // One capture covers five runs with a different step failing in each. A count of 1 at the end
    // therefore shows both that the warning came and that the other four runs did not log it.
    for (const char* step : {"reconcile_autostart", "initialize_com", "inspect_virtual_microphone",
                             "register_device_notifications", "maybe_open_initial_setup"}) {
        services.fail = step;
        ASSERT_TRUE(run());
    }
    for (const char* line : {"Failed to reconcile autostart state", "Failed to initialize COM for the app setup thread",
                             "Virtual microphone endpoint inspection failed; startup installation routing will use the "
                             "driver interface",
                             "Failed to start device notifications (non-fatal): register_device_notifications broke",
                             "Failed to present initial setup"}) {
        EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", line), 1u) << line;
    }
}

TEST_F(SetupTest, UnpluggedMicrophoneIsRememberedAndKeptInTheSettings) {
    logging::LogCapture log;
    // The saved choice is "Desk mic" but the resolver answers with the no-input name. The state
    // then selects no input and remembers "Desk mic", and nothing is saved, so the user's choice
    // is still in the settings for the next start.
    services.settings.selected_device = config::DeviceSelection::specific("Desk mic");
    services.resolved = "__ostrelle_no_input__";
    ASSERT_TRUE(run());
    auto registered = app->try_state<state::AppStateInner>();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->device_selection.selected_id, "__ostrelle_no_input__");
    EXPECT_EQ(registered->device_selection.remembered_id, "Desk mic");
    EXPECT_FALSE(services.saved_settings);
    // Held in a local so that begin, end and the iterator found all belong to the same vector and
    // stay valid for the checks below.
    auto records = log.records();
    auto it = std::find_if(records.begin(), records.end(), [](const logging::Record& r) {
        return r.message == "Configured input device is unavailable or unsafe; reconciling runtime state";
    });
    // Stops the test here, because the next lines dereference the iterator. The check on the field
    // does the same for the pointer-like result of find.
    ASSERT_NE(it, records.end());
    ASSERT_TRUE(it->find("reconnect"));
    EXPECT_EQ(it->find("reconnect")->value, "Desk mic");
}

TEST(StartupInput, ReconciliationTable) {
    using config::DeviceSelection;
    const std::string none = "__ostrelle_no_input__";
    // An empty `remembered` means that no device is waited for. An empty `saved` means that the
    // settings stay as configured and need no write.
    struct Case {
        const char* name;
        DeviceSelection configured;
        std::string resolved;
        std::string selected;
        std::optional<std::string> remembered;
        std::optional<DeviceSelection> saved;
    };
    // Two rows resolve to no input with opposite results: an unplugged "Desk mic" is remembered
    // and stays in the settings, while the program's own microphone is forgotten and the setting
    // becomes none. Likewise "Headset" in place of the default remembers "default" and saves
    // nothing, but in place of "Desk mic" it becomes the saved choice.
    const Case cases[] = {
        {"present device", DeviceSelection::specific("Desk mic"), "Desk mic", "Desk mic", {}, {}},
        {"unplugged device", DeviceSelection::specific("Desk mic"), none, none, "Desk mic", {}},
        {"own virtual microphone", DeviceSelection::specific("Microphone (Ostrelle)"), none, none, {},
         DeviceSelection::none()},
        {"unusable default", DeviceSelection::default_input(), "Headset", "Headset", "default", {}},
        {"none", DeviceSelection::none(), none, none, {}, {}},
        {"another device resolved", DeviceSelection::specific("Desk mic"), "Headset", "Headset", {},
         DeviceSelection::specific("Headset")},
    };
    for (const auto& c : cases) {
        config::AppConfig settings;
        settings.selected_device = c.configured;
        // Changes the settings in place and reports through settings_changed whether it did, so
        // the flag and the settings are checked separately.
        const auto got = reconcile_startup_input(settings, c.resolved);
        EXPECT_EQ(got.selected_id, c.selected) << c.name;
        EXPECT_EQ(got.remembered_id, c.remembered) << c.name;
        EXPECT_EQ(got.settings_changed, c.saved.has_value()) << c.name;
        // Without an expected save the selection must equal the configured one, which also catches
        // a change made without the flag being set.
        EXPECT_EQ(settings.selected_device, c.saved.value_or(c.configured)) << c.name;
    }
}

TEST(StartupInput, HotkeyModeDecidesTheStartingMute) {
    struct Case {
        bool enabled;
        hotkey::HotkeyMode mode;
        bool saved_muted;
        bool muted;
    };
    // With the hotkey on, the push modes ignore the saved value: push to talk starts muted
    // although false was saved, and push to mute starts open although true was saved. Toggle keeps
    // the saved value. The last row shows that the mode has no effect while the hotkey is off.
    const Case cases[] = {
        {true, hotkey::HotkeyMode::PushToTalk, false, true},
        {true, hotkey::HotkeyMode::PushToMute, true, false},
        {true, hotkey::HotkeyMode::ToggleMute, true, true},
        {false, hotkey::HotkeyMode::PushToTalk, false, false},
    };
    for (const auto& c : cases) {
        config::AppConfig settings;
        settings.hotkey.enabled = c.enabled;
        settings.hotkey.mode = c.mode;
        settings.muted = c.saved_muted;
        EXPECT_EQ(startup_muted(settings), c.muted);
    }
}

TEST_F(SetupTest, WithoutWidgetSupportNoWidgetAndTheControllerStartsDisabled) {
    logging::LogCapture log;
    services.widget_supported = false;
    ASSERT_TRUE(run());
    EXPECT_EQ(std::count(services.steps.begin(), services.steps.end(), "create_widget_window"), 0);
    // The controller is still registered without a widget; it is told that the widget is disabled.
    EXPECT_EQ(services.widget_enabled, false);
    // A search backwards from position 0 can match only at the start, so npos means that the
    // message does not begin with this text.
    for (const auto& r : log.records()) EXPECT_EQ(r.message.rfind("Widget window created", 0), std::string::npos);
}

TEST_F(SetupTest, LaunchedMinimizedAsksTheInitialSetupWithFalse) {
    services.launched_minimized = true;
    ASSERT_TRUE(run());
    // The step itself still runs after a minimised launch; what changes is the argument that
    // allows the window to open.
    EXPECT_EQ(services.initial_setup_allowed, false);
}

// The engine reads the cell that the access re-check writes, not a copy of its first value.
TEST_F(SetupTest, AChangedMicrophoneAccessReachesTheEngine) {
    using virtual_mic::MicrophoneAccess;
    // Set before start-up, so Denied is the first value that the engine's context holds.
    services.access->current = MicrophoneAccess::Denied;
    ASSERT_TRUE(run());
    ASSERT_TRUE(services.engine);
    auto registered = app->try_state<state::AppStateInner>();
    ASSERT_TRUE(registered);
    EXPECT_EQ(services.engine->microphone_access->load(), MicrophoneAccess::Denied);

    services.access->current = MicrophoneAccess::Granted;
    // Asks the provider again and stores the answer in the shared cell. The next check reads it
    // through the engine's context, which was handed over before the change; a copied value would
    // still be Denied.
    EXPECT_EQ(commands::get_microphone_access(*app, *registered), MicrophoneAccess::Granted);
    EXPECT_EQ(services.engine->microphone_access->load(), MicrophoneAccess::Granted);
    services.access->current = MicrophoneAccess::Restricted;
    // The request goes through the provider's other method, request_access, and has to update the
    // same cell.
    ASSERT_TRUE(commands::request_microphone_access(*app, *registered));
    EXPECT_EQ(services.engine->microphone_access->load(), MicrophoneAccess::Restricted);
}

// The program's COM initialisation of the setup thread, failing once on the machine: a warning with
// the HRESULT, start-up goes on, and the thread is left to try again.
TEST_F(SetupTest, ComFailureOfTheSetupThreadWarnsAndStartUpGoesOn) {
    // The services hold a plain pointer to this object, so it has to stay alive for as long as
    // start-up may call it.
    auto program = program_setup_services(machine->platform(), {});
    services.com = program.get();
    // Only the next COM initialisation fails. That is the one made during start-up, and the call
    // at the end of the test then gets through.
    machine->faults().fail_next(platform::sim::SimAudio::kComInitialize, 0x80004005u);
    logging::LogCapture log;
    ASSERT_TRUE(run());
    // The recording step itself succeeds here and the error comes from the program's own
    // initialisation, yet the order is the same as without a failure.
    EXPECT_EQ(services.steps, kOrder);
    const auto records = log.records();
    const auto warned = std::find_if(records.begin(), records.end(), [](const logging::Record& r) {
        return r.level == logging::Level::Warn && r.message == "Failed to initialize COM for the app setup thread";
    });
    ASSERT_NE(warned, records.end());
    ASSERT_TRUE(warned->find("error"));
    EXPECT_EQ(warned->find("error")->value, "CoInitializeEx returned HRESULT 0x80004005");
    // COM is initialised per thread. The test calls setup_app directly, so the setup thread and
    // the thread asked about here are the same.
    EXPECT_FALSE(machine->audio().com_initialized_on_this_thread());

    // The same object is used again, which shows that it did not keep the failed attempt as its
    // final result for this thread.
    EXPECT_EQ(program->initialize_com(), std::nullopt);
    EXPECT_TRUE(machine->audio().com_initialized_on_this_thread());
}

}  // namespace
}  // namespace ostrelle::app
