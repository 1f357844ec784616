/*
 * Connects the setup routine and the event forwarder to the real subsystems, adding the platform
 * to their calls and turning subsystem errors into the form each interface asks for. One object
 * serves start-up and also keeps what has to outlast it, such as the log's writer guards and the
 * device notification registration. The ports object it makes for the forwarder holds the app and
 * the shared state, and looks the widget up in the shell's store at each use. What commands fetch
 * goes into that same store by type, under handles that keep alive whatever the records refer to.
 */
#include "app/program_services.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "app/startup_defaults.h"
#include "app/windows.h"
#include "autostart/start_at_login.h"
#include "autostart/start_at_login_config.h"
#include "commands/update_commands.h"
#include "commands/window_commands.h"
#include "config/store.h"
#include "devices/device_notifications.h"
#include "devices/input_devices.h"
#include "devices/virtual_mic_discovery.h"
#include "logging/init.h"
#include "mute_control/mute_control.h"
#include "platform/http.h"
#include "state/device_selection.h"
#include "tray/app_mute.h"
#include "tray/status_menu.h"
#include "update/checker.h"
#include "widget/widget.h"
#include "window_icons/window_icons.h"

namespace ostrelle::app {
namespace {

// Both the start-up reconciliation and the record registered for commands are built with this one
// name, so the two deal with the same start-at-login entry.
constexpr std::string_view kAutostartName = "Ostrelle";

// Shares ownership of the app and the state, so both last as long as the ports do. The platform is
// held by reference only and must outlive them.
class AppForwarderPorts final : public ForwarderPorts {
public:
    AppForwarderPorts(platform::shell::AppHandle app, std::shared_ptr<state::AppStateInner> state,
                      platform::Platform& platform)
        : app_(app),
          state_(std::move(state)),
          platform_(platform) {}

    mute_control::MuteResult apply_mute(mute_control::MuteAction action, mute_control::MuteSource source,
                                        bool persist) override {
        // Built anew for each call from the app, the state and the platform. The control handed on
        // comes from this local object, which therefore has to stay in scope until the call below
        // returns.
        tray::AppMuteControl mute(*app_, *state_, platform_);
        return mute_control::apply_mute(mute.control(), action, source, persist);
    }
    mute_control::MuteResult sync_external_endpoint_mute(bool endpoint_muted) override {
        tray::AppMuteControl mute(*app_, *state_, platform_);
        return mute_control::sync_external_endpoint_mute(mute.control(), endpoint_muted);
    }
    // Fails with a readable text both when there is no endpoint control and when the read itself
    // fails; the caller sees only the text, not the kind of error.
    tl::expected<virtual_mic::VirtualMicOutputLevel, std::string> read_output_level() override {
        if (!state_->endpoint_control) return tl::unexpected(std::string("virtual microphone endpoint is unavailable"));
        auto level = state_->endpoint_control->read_output_level();
        if (!level) return tl::unexpected(level.error().display_text());
        return *level;
    }
    tl::expected<void, std::string> request_endpoint_reconnect() override {
        if (!state_->endpoint_control) return tl::unexpected(std::string("virtual microphone endpoint is unavailable"));
        // Under the mute lock, so that no mute change can be queued between reading the state and
        // the request that carries it.
        std::lock_guard<std::mutex> lock(state_->mute.mute_lock);
        // The muted flag is read here, inside the lock, so the request carries the state that
        // holds at the moment it is made.
        auto done = state_->endpoint_control->request_endpoint_reconnect(state_->mute.muted.load());
        if (!done) return tl::unexpected(done.error().display_text());
        return {};
    }
    bool default_input_is_usable() override { return devices::default_input_is_usable(platform_.audio_devices); }
    std::optional<std::string> pick_fallback_input() override {
        return devices::pick_fallback_input(platform_.audio_devices);
    }
    bool device_is_selectable(std::string_view id) override {
        return devices::device_is_selectable(platform_.audio_devices, id);
    }
    bool apply_automatic_input_selection(const state::AutomaticInputDecision& decision,
                                         const state::DeviceSelection& basis) override {
        return state::apply_automatic_input_selection(*state_, platform_, decision, basis);
    }
    void refresh_status_menu(bool muted) override { tray::refresh_status_menu(*app_, muted); }
    void widget_stream_started() override {
        with_widget([&](widget::WidgetController::Guard& guard) { widget::on_stream_started(guard, *app_); });
    }
    void widget_stream_stopped() override {
        with_widget([&](widget::WidgetController::Guard& guard) { widget::on_stream_stopped(guard); });
    }
    // Returns when the widget's pending hide falls due, so the caller can learn when the next tick
    // matters. Empty when no controller is registered or no hide is pending.
    std::optional<base::TimePoint> widget_tick() override {
        std::optional<base::TimePoint> due;
        with_widget([&](widget::WidgetController::Guard& guard) {
            widget::tick(guard, *app_);
            // Read after the tick and under the same guard, so the result reflects what the tick
            // left behind. The record holds the moment the hide was asked for; adding the delay
            // gives the due time.
            if (guard.record().hide_pending) due = *guard.record().hide_pending + widget::kHideDelay;
        });
        return due;
    }

private:
    // Runs the body with the widget controller locked, or skips it without an error when none has
    // been registered yet. The body works through the guard it is given instead of taking the lock
    // itself.
    template <class F>
    void with_widget(F&& body) {
        auto controller = app_->try_state<widget::WidgetController>();
        if (!controller) return;
        // Declared after the controller handle, so it is destroyed first: the lock is released
        // while the controller is still certain to exist.
        auto guard = controller->lock();
        body(guard);
    }

    platform::shell::AppHandle app_;
    std::shared_ptr<state::AppStateInner> state_;
    platform::Platform& platform_;
};

// Besides passing calls on, this object owns the state that has to survive between them: the
// settings store, the autostart facility, the log guards and the device registration.
class ProgramSetupServices final : public SetupServices {
public:
    ProgramSetupServices(platform::Platform& platform, std::vector<std::string> arguments)
        : platform_(platform),
          arguments_(std::move(arguments)),
          store_(platform.files),
          facility_(platform.registry, platform.paths, std::string(kAutostartName)) {}

    platform::Platform& platform() override { return platform_; }
    base::Status create_directories(const std::filesystem::path& dir) override {
        if (auto made = platform_.files.create_directories(dir); !made) return base::fail(made.error().error());
        return {};
    }
    base::Status init_logging(const std::filesystem::path& fallback_dir) override {
        auto guards = logging::init_logging(fallback_dir, platform_);
        if (!guards) return base::fail(guards.error());
        // The guards are kept for as long as logging should work, since giving them up is what
        // ends the log. On failure this line is not reached and earlier guards stay in place.
        guards_ = std::move(*guards);
        return {};
    }
    std::shared_ptr<autostart::AutostartPlatform> make_autostart(platform::shell::App&) override {
        return std::make_shared<autostart::WindowsAutostartPlatform>(platform_.registry, platform_.paths, arguments_);
    }
    base::Result<config::AppConfig> load_config(const std::filesystem::path& dir) override { return store_.load(dir); }
    base::Status save_config(const config::AppConfig& settings, const std::filesystem::path& dir) override {
        return store_.save(settings, dir);
    }
    base::Status reconcile_autostart(autostart::AutostartPlatform& autostart, std::string_view version,
                                     config::AppConfig& settings, const std::filesystem::path& dir) override {
        // The record lives for this call only, while the facility it is given is the member, which
        // stays alive with the services.
        const autostart::AutostartApp app{std::string(kAutostartName), platform_.registry, facility_};
        return autostart::reconcile_autostart(app, autostart, version, settings, store_, dir);
    }
    // Multithreaded apartment; a thread that already has another one counts as done. After a
    // failure a later call on this thread tries again.
    std::optional<std::string> initialize_com() override {
        if (auto com = devices::ensure_com_initialized(platform_.audio_devices); !com) return com.error().message();
        return std::nullopt;
    }
    base::Result<devices::VirtualMicInspection> inspect_virtual_microphone() override {
        return devices::inspect_virtual_microphone(platform_);
    }
    base::Status register_device_notifications(base::Sender<devices::DeviceChange> changes) override {
        auto registered = devices::register_device_notifications(platform_.audio_devices, std::move(changes));
        if (!registered) return base::fail(registered.error());
        // Stored because unregistering needs this object back. A failed registration returns
        // earlier and leaves the member as it was.
        registration_.emplace(std::move(*registered));
        return {};
    }
    // Does nothing when no registration is held, so it may be called without a prior registration
    // or more than once.
    void unregister_device_notifications() override {
        if (!registration_) return;
        devices::unregister_device_notifications(std::move(*registration_));
        // Moving the value out leaves the optional engaged with a moved-from object. Without the
        // reset, a second call would pass that object on again.
        registration_.reset();
    }
    std::string resolve_startup_device(std::string_view configured_id) override {
        return devices::resolve_startup_device(platform_.audio_devices, configured_id);
    }
    base::Result<virtual_mic::PlatformRuntime> start_virtual_mic_control(bool muted, float level_percent,
                                                                         platform::shell::App&) override {
        // Resources sit beside the executable.
        base::Result<std::filesystem::path> resources = base::fail("the executable's folder is unknown");
        // The result begins as an error and is replaced only when the path is known:
        // C:\Apps\Demo\demo.exe gives C:\Apps\Demo. Otherwise the error itself is handed on, so an
        // unknown folder does not stop the call from being made.
        if (auto exe = platform_.paths.executable_path()) resources = exe->parent_path();
        return virtual_mic::start_virtual_mic_control(platform_, muted, level_percent, resources);
    }
    base::Result<hotkey::HotkeyRuntime> start_hotkey_runtime(const hotkey::HotkeySettings& settings,
                                                            std::shared_ptr<hotkey::HotkeyBackend> backend) override {
        return hotkey::start_hotkey_runtime(platform_, settings, std::move(backend));
    }
    base::Status spawn_thread(std::string name, std::function<void()> body) override {
        auto spawned = platform_.threads.spawn(std::move(name), std::move(body));
        if (!spawned) return base::fail(spawned.error().error());
        return {};  // the handle is dropped: the thread runs detached for the life of the process
    }
    std::shared_ptr<state::AppStateInner> make_state(state::AppStateInit init) override {
        return std::make_shared<state::AppStateInner>(platform_, std::move(init));
    }
    // The qualifier is required: a plain call would find this method, not the free function of the
    // same name. The parameter called app does not get in the way, because a name before :: is
    // looked up only among namespaces, types and templates.
    void apply_window_titles(platform::shell::App& app) override { app::apply_window_titles(app); }
    platform::shell::ShellStatus create_status_menu(platform::shell::App& app) override {
        return tray::create_status_menu(app, main_window_operations(app));
    }
    platform::shell::ShellStatus create_widget_window(platform::shell::App& app,
                                                      const config::WidgetConfig& widget) override {
        return widget::create_widget_window(app, widget);
    }
    void set_window_icons(platform::shell::Window& window) override { window_icons::set_window_icons(window); }
    platform::shell::ShellStatus maybe_open_initial_setup(platform::shell::App& app, bool allowed) override {
        // The interface reports only success or failure, so the value of a successful call is
        // dropped and only its error is passed on.
        auto presented = commands::maybe_open_initial_setup(app, allowed);
        if (!presented) return tl::unexpected(presented.error());
        return {};
    }
    void register_widget_controller(platform::shell::App& app, bool enabled,
                                    std::shared_ptr<state::VisualizationConsumers> consumers) override {
        // From here on the widget methods of AppForwarderPorts find a controller in the store;
        // before this call they return without doing anything.
        app.manage(std::make_shared<widget::WidgetController>(platform_.clock, enabled, std::move(consumers),
                                                              widget::system_topmost_restorer()));
    }
    std::shared_ptr<ForwarderPorts> forwarder_ports(const platform::shell::AppHandle& app,
                                                    std::shared_ptr<state::AppStateInner> state) override {
        return std::make_shared<AppForwarderPorts>(app, std::move(state), platform_);
    }
    // Calls the worker's function directly, as do the two run methods below; no thread is started
    // here, that is the job of spawn_thread. The context is moved in and belongs to the worker
    // from then on.
    void run_audio_engine(audio::AudioEngineContext context) override {
        audio::audio_engine_thread(std::move(context), audio::EngineDeps(platform_));
    }
    void run_level_emitter(LevelEmitterContext context) override { audio_feed_emitter(std::move(context), platform_.clock); }
    void run_event_forwarder(EventForwarderContext context, std::shared_ptr<ForwarderPorts> ports) override {
        app_event_dispatcher(std::move(context), std::move(ports), platform_.clock);
    }
    void apply_startup_processing_defaults(platform::shell::App& app, state::AppStateInner& state) override {
        app::apply_startup_processing_defaults(app, state, platform_);
    }
    // Destroying the guards is what closes the log. A second call finds the list empty and has no
    // effect.
    void close_log() { guards_.clear(); }

private:
    platform::Platform& platform_;
    std::vector<std::string> arguments_;
    config::ConfigStore store_;
    autostart::RegistryAutostartFacility facility_;
    std::vector<logging::WriterGuard> guards_;
    // Empty until a registration succeeds and again after it has been undone.
    std::optional<devices::DeviceNotificationRegistration> registration_;
};

}  // namespace

std::unique_ptr<SetupServices> program_setup_services(platform::Platform& platform, std::vector<std::string> arguments) {
    return std::make_unique<ProgramSetupServices>(platform, std::move(arguments));
}

void close_program_log(SetupServices& services) {
    // The concrete class is known only inside this file, so the cast has to happen here. For
    // another implementation of SetupServices it yields null and nothing is closed.
    if (auto* own = dynamic_cast<ProgramSetupServices*>(&services)) own->close_log();
}

void register_command_services(platform::shell::App& app, platform::Platform& platform) {
    // The type is spelled out so that the entry is stored under the interface. Left to deduction,
    // it would be stored under the concrete shell type, and a lookup by MuteShell would not find
    // it.
    app.manage<mute_control::MuteShell>(std::make_shared<tray::AppMuteShell>(app));

    // A facility of its own, separate from the one in the setup services but built from the same
    // registry, paths and name. It is shared so that its lifetime can be tied to the record below.
    auto facility = std::make_shared<autostart::RegistryAutostartFacility>(platform.registry, platform.paths,
                                                                           std::string(kAutostartName));
    // The record depends on the facility, so the deleter captures a handle to it: the facility
    // cannot go away before the record has been deleted, however long a command holds on to the
    // record.
    app.manage(std::shared_ptr<autostart::AutostartApp>(
        new autostart::AutostartApp{std::string(kAutostartName), platform.registry, *facility},
        [facility](autostart::AutostartApp* record) { delete record; }));

    // Stays empty when the data folder cannot be determined; the update host is still created,
    // with an empty path.
    std::filesystem::path data_dir;
    if (auto dir = app.app_data_dir()) data_dir = *dir;
    auto host = std::make_shared<commands::AppUpdateHost>(app, data_dir);
    std::shared_ptr<platform::HttpClient> http = platform::make_http_client();
    // The client and the host are passed as plain references, so both have to exist before the
    // plug-in and remain for as long as it is used.
    auto plugin =
        std::make_shared<update::HttpUpdaterPlugin>(update::default_updater_config(), *http, platform.installer, *host);
    // The plug-in refers to the client and the host, so the registered handle keeps both alive.
    app.manage(std::shared_ptr<update::UpdaterPlugin>(plugin.get(), [plugin, http, host](update::UpdaterPlugin*) {}));
}

}  // namespace ostrelle::app
