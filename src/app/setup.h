// The setup routine: turns the built, empty shell application into the running program, in one
// fixed order. Everything it reaches outside this folder goes through SetupServices, so that the
// order and every failure can be shown with a recording stand-in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/event_forwarder.h"
#include "app/level_emitter.h"
#include "audio/engine.h"
#include "base/error.h"
#include "config/app_config.h"
#include "devices/virtual_mic_discovery.h"
#include "hotkey/runtime/hotkey_runtime.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"
#include "virtual_mic/windows/platform_runtime.h"

namespace ostrelle::widget {
class WidgetController;
}

namespace ostrelle::app {

inline constexpr std::string_view kModelSource = "<embedded encrypted models>";
inline constexpr std::string_view kShellName = "browser shell";

class SetupServices {
public:
    virtual ~SetupServices() = default;
    virtual platform::Platform& platform() = 0;
    virtual base::Status create_directories(const std::filesystem::path& dir) = 0;
    // Keeps the writer's guards until the process ends.
    virtual base::Status init_logging(const std::filesystem::path& fallback_dir) = 0;
    virtual std::shared_ptr<autostart::AutostartPlatform> make_autostart(platform::shell::App& app) = 0;
    virtual base::Result<config::AppConfig> load_config(const std::filesystem::path& dir) = 0;
    virtual base::Status save_config(const config::AppConfig& settings, const std::filesystem::path& dir) = 0;
    virtual base::Status reconcile_autostart(autostart::AutostartPlatform& autostart, std::string_view version,
                                             config::AppConfig& settings, const std::filesystem::path& dir) = 0;
    // The failure's text, or nothing.
    virtual std::optional<std::string> initialize_com() = 0;
    virtual base::Result<devices::VirtualMicInspection> inspect_virtual_microphone() = 0;
    // Keeps the registration until the process ends or unregister_device_notifications.
    virtual base::Status register_device_notifications(base::Sender<devices::DeviceChange> changes) = 0;
    virtual void unregister_device_notifications() = 0;
    virtual std::string resolve_startup_device(std::string_view configured_id) = 0;
    virtual base::Result<virtual_mic::PlatformRuntime> start_virtual_mic_control(bool muted, float level_percent,
                                                                                 platform::shell::App& app) = 0;
    virtual base::Result<hotkey::HotkeyRuntime> start_hotkey_runtime(const hotkey::HotkeySettings& settings,
                                                                    std::shared_ptr<hotkey::HotkeyBackend> backend) = 0;
    // A detached named thread with the default stack.
    virtual base::Status spawn_thread(std::string name, std::function<void()> body) = 0;
    virtual std::shared_ptr<state::AppStateInner> make_state(state::AppStateInit init) = 0;
    virtual void apply_window_titles(platform::shell::App& app) = 0;
    virtual platform::shell::ShellStatus create_status_menu(platform::shell::App& app) = 0;
    virtual platform::shell::ShellStatus create_widget_window(platform::shell::App& app,
                                                              const config::WidgetConfig& widget) = 0;
    virtual void set_window_icons(platform::shell::Window& window) = 0;
    virtual platform::shell::ShellStatus maybe_open_initial_setup(platform::shell::App& app, bool allowed) = 0;
    virtual void register_widget_controller(platform::shell::App& app, bool enabled,
                                            std::shared_ptr<state::VisualizationConsumers> consumers) = 0;
    virtual std::shared_ptr<ForwarderPorts> forwarder_ports(const platform::shell::AppHandle& app,
                                                            std::shared_ptr<state::AppStateInner> state) = 0;
    virtual void run_audio_engine(audio::AudioEngineContext context) = 0;
    virtual void run_level_emitter(LevelEmitterContext context) = 0;
    virtual void run_event_forwarder(EventForwarderContext context, std::shared_ptr<ForwarderPorts> ports) = 0;
    virtual void apply_startup_processing_defaults(platform::shell::App& app, state::AppStateInner& state) = 0;
};

// Runs once on the event-loop thread. An error ends start-up with its text. `services` must live as
// long as the process: the threads it starts call back into it.
base::Status setup_app(const platform::shell::AppHandle& app, SetupServices& services);

// The input the engine starts with and the id to return to, from the settings (which may change).
struct StartupSelection {
    std::string selected_id;
    std::optional<std::string> remembered_id;
    bool settings_changed = false;
};
StartupSelection reconcile_startup_input(config::AppConfig& settings, const std::string& resolved_id);

// The mute state the program starts with: push-to-talk starts muted, push-to-mute unmuted.
bool startup_muted(const config::AppConfig& settings);

}  // namespace ostrelle::app
