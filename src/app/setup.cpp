/*
 * Brings the program up in one pass: setup_app loads the settings, picks the input device, starts
 * the virtual microphone control and the hotkeys, then gives the audio engine, the level emitter
 * and the event forwarder a thread each. Commands reach the engine over one channel, whose sender
 * goes to both the shared state and the forwarder; device changes reach the forwarder over
 * another. The threads share atomics and cells through shared_ptr, so these are made before the
 * first thread that takes them. Some failures return an error and end start-up, while others only
 * log a warning.
 */
#include "app/setup.h"

#include <fmt/format.h>

#include <utility>

#include "app/log_target.h"
#include "app/startup_defaults.h"
#include "audio/visualization/visualization_worker.h"
#include "deployment_policy/deployment_policy.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::app {
namespace {

// Puts `what` in front of the cause as the outer error. The string overload first turns the plain
// text into an Error, so that both kinds of cause end up as the same two-level chain.
base::Error fatal(std::string_view what, const base::Error& cause) { return base::Error(std::string(what), cause); }
base::Error fatal(std::string_view what, std::string cause) {
    return base::Error(std::string(what), base::Error(std::move(cause)));
}

// The failed result has to be tested first, because the later branches dereference it. No outcome
// stops start-up; each one only leaves its line in the log.
void log_inspection(const base::Result<devices::VirtualMicInspection>& inspection) {
    if (!inspection) {
        LOG_WARN(kAppLogTarget,
                 "Virtual microphone endpoint inspection failed; startup installation routing will use the driver "
                 "interface",
                 logging::field("error", inspection.error().chain()));
    } else if (!inspection->installed) {
        LOG_WARN(kAppLogTarget, "Virtual microphone driver is not installed; recovery will be offered",
                 logging::field("interface_present", false));
    } else if (inspection->endpoint_name) {
        LOG_INFO(kAppLogTarget, "Virtual microphone is ready", logging::field("endpoint", *inspection->endpoint_name));
    } else {
        LOG_WARN(kAppLogTarget, "Virtual microphone driver is installed, but its active endpoint is unavailable",
                 logging::field("endpoint", "None"));
    }
}

}  // namespace

// Only the last return rewrites the settings. Suppose the configured id is "mic-a", of kind
// Specific: resolved "mic-a" changes nothing; resolved "mic-b" replaces the setting and reports
// settings_changed; an empty resolved id leaves "mic-a" in the settings and returns it as
// remembered_id.
StartupSelection reconcile_startup_input(config::AppConfig& settings, const std::string& resolved_id) {
    const std::string configured = devices::device_selection_id(settings.selected_device);
    if (configured == resolved_id) return {resolved_id, std::nullopt, false};
    using Kind = config::DeviceSelection::Kind;
    // A Default selection is left as it is whatever device it resolved to. Writing the resolved id
    // into the settings would pin the user to one device; remembering kDefaultId keeps the choice
    // open.
    if (settings.selected_device.kind == Kind::Default) return {resolved_id, std::string(devices::kDefaultId), false};
    const bool resolved_to_nothing = resolved_id.empty() || resolved_id == devices::kNoInputId;
    // The empty id, the default, "no input" and the program's own virtual microphone name no
    // outside device that could come back, so they are not remembered and the setting is replaced
    // instead.
    const bool worth_remembering = !configured.empty() && configured != devices::kDefaultId &&
                                   configured != devices::kNoInputId && !devices::is_own_virtual_microphone(configured);
    if (settings.selected_device.kind == Kind::Specific && resolved_to_nothing && worth_remembering) {
        // The settings keep naming the device, so that it is taken again when it comes back.
        return {resolved_id, configured, false};
    }
    settings.selected_device = devices::selection_from_id(resolved_id);
    return {resolved_id, std::nullopt, true};
}

// The hotkey's mode counts only while the hotkey is enabled. With settings.muted true, an enabled
// push-to-mute still gives false, and a disabled one falls through to the saved true.
bool startup_muted(const config::AppConfig& settings) {
    if (settings.hotkey.enabled && settings.hotkey.mode == hotkey::HotkeyMode::PushToTalk) return true;
    if (settings.hotkey.enabled && settings.hotkey.mode == hotkey::HotkeyMode::PushToMute) return false;
    return settings.muted;
}

// Steps depend on those before them, so check what a step reads before moving it. An early return
// leaves the later steps undone.
base::Status setup_app(const platform::shell::AppHandle& app, SetupServices& services) {
    // The tray and the commands reach the platform through the store; it outlives the process's work.
    app->manage(std::shared_ptr<platform::Platform>(&services.platform(), [](platform::Platform*) {}));

    // 1. Application data directory.
    auto data_dir = app->app_data_dir();
    if (!data_dir) return base::fail(fatal("Failed to determine the application's AppData directory", data_dir.error()));
    // Logging and the settings both work below this directory, so it has to exist before either of
    // them starts.
    if (auto made = services.create_directories(*data_dir); !made) {
        return base::fail(fatal("Failed to create app data directory", made.error()));
    }

    // 2. Logging.
    if (auto logging_up = services.init_logging(*data_dir / "logs"); !logging_up) return base::fail(logging_up.error());
    LOG_INFO(kAppLogTarget, fmt::format("{} v3.3.0 starting ({})", "Ostrelle", kShellName));

    // 3-5. Start at log-in and the settings.
    auto autostart = services.make_autostart(*app);
    auto loaded = services.load_config(*data_dir);
    if (!loaded) return base::fail(fatal("Failed to load config", loaded.error()));
    config::AppConfig settings = std::move(*loaded);
    // Takes the settings by non-const reference and may change them, so it runs before anything
    // else reads them. A failure is only logged.
    if (auto reconciled = services.reconcile_autostart(*autostart, app->package_version(), settings, *data_dir);
        !reconciled) {
        LOG_WARN(kAppLogTarget, "Failed to reconcile autostart state",
                 logging::field("error", reconciled.error().chain()));
    }

    // 6-7. COM and the virtual microphone's inspection.
    if (auto com = services.initialize_com()) {
        // The sense is inverted compared with the Status calls around it: a value here is the
        // failure's text, and an empty optional means success.
        LOG_WARN(kAppLogTarget, "Failed to initialize COM for the app setup thread", logging::field("error", *com));
    }
    log_inspection(services.inspect_virtual_microphone());

    // 8-9. Channels and device notifications.
    auto [engine_tx, engine_rx] = base::unbounded<audio::EngineCommand>();
    // Registration comes before the device is resolved and long before the forwarder runs. The
    // channel is unbounded, so changes reported in between wait in it until the forwarder takes
    // the receiver.
    auto [changes_tx, changes_rx] = base::unbounded<devices::DeviceChange>();
    bool notifications_registered = false;
    if (auto registered = services.register_device_notifications(std::move(changes_tx))) {
        notifications_registered = true;
        LOG_INFO(kAppLogTarget, "Device notifications registered");
    } else {
        LOG_WARN(kAppLogTarget,
                 fmt::format("Failed to start device notifications (non-fatal): {}", registered.error().chain()));
    }

    // 10. Input reconciliation.
    const std::string configured = devices::device_selection_id(settings.selected_device);
    const std::string resolved = services.resolve_startup_device(configured);
    const StartupSelection selection = reconcile_startup_input(settings, resolved);
    // `configured` was copied before reconcile_startup_input, which may have overwritten the
    // setting, so this still compares and logs the id the settings held at first.
    if (resolved != configured) {
        LOG_WARN(kAppLogTarget, "Configured input device is unavailable or unsafe; reconciling runtime state",
                 logging::field("configured", configured), logging::field("active", resolved),
                 logging::field("reconnect", selection.remembered_id.value_or("None")));
    }
    if (selection.settings_changed) {
        // A failed save does not undo the choice: this run goes on with the reconciled settings in
        // memory, and the file keeps the old device.
        if (auto saved = services.save_config(settings, *data_dir); !saved) {
            LOG_WARN(kAppLogTarget, "Failed to persist reconciled input device",
                     logging::field("error", saved.error().chain()));
        }
    }
    // The two device values can differ: the first is the settings' choice, the second the id the
    // engine gets. `muted` is the saved value, which an enabled push-to-talk or push-to-mute
    // overrides in startup_muted.
    LOG_INFO(kAppLogTarget,
             fmt::format("Config loaded: device={}, active_device={}, muted={}, nc_enabled={}, vad_enabled={}",
                         config::to_log_text(settings.selected_device), selection.selected_id, settings.muted,
                         settings.nc_enabled, settings.vad_enabled));

    // 11-12. Mute state and the virtual microphone control.
    auto started = services.start_virtual_mic_control(startup_muted(settings), settings.software_output_level_percent, *app);
    if (!started) {
        // Unregisters only what was registered; the flag is false when the registration failed and
        // start-up went on without it.
        if (notifications_registered) services.unregister_device_notifications();
        return base::fail(started.error());
    }
    virtual_mic::PlatformRuntime runtime = std::move(*started);

    // 13. Hotkeys.
    auto hotkeys = services.start_hotkey_runtime(settings.hotkey, runtime.hotkey_backend);
    if (!hotkeys) return base::fail(hotkeys.error());

    // 14-16. Microphone access, the control's kind, the models.
    auto access = std::make_shared<state::MicrophoneAccessCell>();
    access->provider = runtime.microphone_access;
    // The provider may be null; `last` then keeps its initial value, and that is what the log line
    // below reports.
    if (access->provider) access->last.store(access->provider->current_access());
    LOG_INFO(kAppLogTarget, "Microphone access checked",
             logging::field("access", static_cast<unsigned>(access->last.load())));
    LOG_INFO(kAppLogTarget, "Virtual microphone control initialized",
             logging::field("capabilities", virtual_mic::wire_name(runtime.capabilities.virtual_microphone.mute_sync)));
    LOG_INFO(kAppLogTarget, fmt::format("Models directory: {}", kModelSource));

    // 17. Shared cells.
    auto output_level = std::make_shared<std::atomic<float>>(0.0f);
    // Who shares what: the level and the metrics join the engine to the level emitter; capture
    // demand, engine status and mic_in_use join the engine to the shared state; `consumers` goes
    // to the engine, the state, the emitter and the widget controller. Replacing a cell for just
    // one holder would cut that link silently.
    auto metrics = std::make_shared<audio::visualization::MetricsCell>();
    auto consumers = std::make_shared<state::VisualizationConsumers>(0);
    auto capture_demand = std::make_shared<audio::CaptureDemand>();
    auto monitor_enabled = std::make_shared<std::atomic<bool>>(false);
    auto capture_running = std::make_shared<std::atomic<bool>>(false);
    auto engine_status = std::make_shared<audio::EngineStatusCell>();
    auto mic_in_use = std::make_shared<std::atomic<bool>>(false);
    auto driver_installed = std::make_shared<std::atomic<bool>>(runtime.driver_presence.current_presence());

    // 18-19. Deployment policy and processing settings.
    const deployment_policy::DeploymentPolicy policy =
        runtime.deployment_policy ? deployment_policy::load_deployment_policy(*runtime.deployment_policy)
                                  : deployment_policy::DeploymentPolicy{};
    // Built once and copied into both the engine's context and the shared state, so that the two
    // begin with the same gate.
    const audio::VadGateSettings gate{settings.vad_gate_enabled, settings.vad_gate_threshold,
                                      settings.vad_gate_release_ms};

    // 20. The audio engine.
    audio::AudioEngineContext engine;
    engine.commands = std::move(engine_rx);
    // The reconciled id, not the one in the settings: while a missing device is remembered, the
    // settings still name it but the engine must start without it.
    engine.device_id = selection.selected_id;
    engine.model_dir = std::string(kModelSource);
    engine.session_factory = std::shared_ptr<virtual_mic::VirtualMicSessionFactory>(std::move(runtime.session_factory));
    engine.capture_demand = capture_demand;
    engine.output_level = output_level;
    engine.metrics = metrics;
    engine.capture_active = capture_running;
    engine.mic_in_use = mic_in_use;
    engine.driver_present = runtime.driver_presence.observed();
    auto forwarder_wake = std::make_shared<platform::Doorbell>();
    // The event forwarder's context receives this same doorbell in step 30, which lets the engine
    // wake it. The engine may ring before the forwarder exists.
    engine.shown_state_changed = forwarder_wake;
    engine.visualization_consumers = consumers;
    engine.status = engine_status;
    // The engine holds the access cell itself, so that every later re-check reaches it.
    engine.microphone_access = std::shared_ptr<const std::atomic<virtual_mic::MicrophoneAccess>>(access, &access->last);
    engine.vad_gate = gate;
    engine.driver_buffer_target_frames = settings.driver_buffer_target_frames;
    // The mute state comes from the started control, not from settings.muted, and the shared state
    // below takes the same value, so the engine and the state agree from the start.
    engine.muted = runtime.muted;
    engine.nc_enabled = settings.nc_enabled;
    engine.vad_enabled = settings.vad_enabled;
    // std::function needs a copyable callable, and the shared_ptr makes the closure copyable
    // whatever the context holds. The body moves the context out, so it may run only once.
    if (auto spawned = services.spawn_thread(
            "audio-engine", [&services, ctx = std::make_shared<audio::AudioEngineContext>(std::move(engine))]() mutable {
                services.run_audio_engine(std::move(*ctx));
            });
        !spawned) {
        return base::fail(fatal("Failed to spawn audio engine thread", spawned.error()));
    }

    // 21. Shared state, registered before anything that may fetch it.
    state::AppStateInit init;
    // Copied rather than moved, because the event forwarder is given the same sender in step 30.
    init.engine_commands = engine_tx;
    init.hotkey_backend = hotkeys->backend;
    init.endpoint_control = runtime.endpoint_control;
    init.virtual_mic_installer = runtime.installer;
    init.microphone_access = access;
    init.autostart = autostart;
    init.runtime_capabilities = runtime.capabilities;
    init.muted = runtime.muted;
    init.hotkey_sound_feedback = settings.hotkey.sound_feedback;
    init.nc_enabled = settings.nc_enabled;
    init.vad_enabled = settings.vad_enabled;
    init.vad_gate = gate;
    init.selected_id = selection.selected_id;
    init.remembered_id = selection.remembered_id;
    init.app_data_dir = *data_dir;
    init.mic_in_use = mic_in_use;
    init.driver_installed = driver_installed;
    init.engine_status = engine_status;
    init.deployment_policy = policy;
    init.visualization_consumers = consumers;
    init.monitor_enabled = monitor_enabled;
    init.capture_demand = capture_demand;
    std::shared_ptr<state::AppStateInner> state = services.make_state(std::move(init));
    app->manage(state);

    // 22-25. Titles, tray, widget, icons.
    services.apply_window_titles(*app);
    if (auto tray = services.create_status_menu(*app); !tray) return base::fail(tray.error());
    const bool widget_supported = runtime.capabilities.widget_supported;
    // The window is made whenever the platform supports it, even with the widget switched off in
    // the settings. The setting is combined with the support flag only when the controller is
    // registered in step 29.
    if (widget_supported) {
        if (auto widget = services.create_widget_window(*app, settings.widget); !widget) {
            return base::fail(widget.error());
        }
        LOG_INFO(kAppLogTarget, fmt::format("Widget window created (enabled={})", settings.widget.enabled));
    }
    for (std::string_view label : {"main", "guide", "driver"}) {
        // A label without a window yields null and is skipped.
        if (auto window = app->window(label)) services.set_window_icons(*window);
    }

    // 26-27. Hidden start at log-in, the initial setup.
    if (settings.start_minimized && autostart->launched_minimized()) {
        // Hiding needs both the setting and a start at log-in: someone who opens the program by
        // hand sees the window even with start_minimized on.
        if (auto main = app->window("main")) (void)main->hide();
        LOG_INFO(kAppLogTarget, "Opened at login, window hidden");
    }
    // Permission depends on how the program was launched and not on start_minimized, so a start at
    // log-in gets `false` even when the main window stays visible.
    if (auto presented = services.maybe_open_initial_setup(*app, !autostart->launched_minimized()); !presented) {
        LOG_WARN(kAppLogTarget, "Failed to present initial setup", logging::field("error", presented.error()));
    }

    // 28. Level emitter.
    if (auto spawned = services.spawn_thread(
            "level-emitter", [&services, ctx = LevelEmitterContext{app, consumers, output_level, metrics}]() mutable {
                services.run_level_emitter(std::move(ctx));
            });
        !spawned) {
        return base::fail(fatal("Failed to spawn level-emitter thread", spawned.error()));
    }

    // 29. Widget controller.
    services.register_widget_controller(*app, widget_supported && settings.widget.enabled, consumers);

    // 30. Event forwarder.
    auto forwarder = std::make_shared<EventForwarderContext>(EventForwarderContext{
        app, engine_tx, std::move(hotkeys->actions), std::move(runtime.external_mute), std::move(changes_rx),
        driver_installed, state, runtime.driver_presence, widget_supported, forwarder_wake});
    auto ports = services.forwarder_ports(app, state);
    if (auto spawned = services.spawn_thread("event-forwarder",
                                             [&services, forwarder, ports] {
                                                 // The context holds the receiver of device changes
                                                 // and was moved together into one shared object;
                                                 // moving it out here means the body must run once
                                                 // only.
                                                 services.run_event_forwarder(std::move(*forwarder), ports);
                                             });
        !spawned) {
        return base::fail(fatal("Failed to spawn event-forwarder thread", spawned.error()));
    }

    // 31-32.
    LOG_INFO(kAppLogTarget, fmt::format("Ostrelle running with {} window", kShellName));
    // Runs last, when the engine's thread has been started and the shared state is registered,
    // since it works on that state.
    services.apply_startup_processing_defaults(*app, *state);
    return {};
}

}  // namespace ostrelle::app
