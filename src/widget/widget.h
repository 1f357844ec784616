// The floating level widget: its window (created hidden at start-up, placed at the saved or a
// default position), the controller that shows it while a recording stream runs on the virtual
// microphone and hides it 3 s after the stream stops, its lock and its context menu.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "config/app_config.h"
#include "platform/platform.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"

namespace ostrelle::widget {

inline constexpr std::string_view kLogTarget = "ostrelle::widget";
inline constexpr std::string_view kWidgetLabel = "widget";
inline constexpr std::string_view kWidgetPage = "widget.html";
inline constexpr std::string_view kWidgetTitle = "Ostrelle Widget";
inline constexpr double kWidgetWidth = 220;
inline constexpr double kWidgetHeight = 56;
inline constexpr double kWidgetBottomMargin = 80;
inline constexpr std::string_view kLockMenuItemId = "widget-lock-position";
inline constexpr std::string_view kLockMenuItemLabel = "Lock Position";
inline constexpr std::string_view kVisibilityEvent = "widget-visibility-changed";
inline constexpr std::string_view kLockEvent = "widget-lock-changed";
inline constexpr base::Duration kHideDelay = std::chrono::seconds(3);

// Puts the widget window above normal windows again without activating it (SetWindowPos with
// HWND_TOPMOST, asynchronous on Windows). Never waits for the window's thread.
class TopmostRestorer {
public:
    virtual ~TopmostRestorer() = default;
    virtual platform::shell::ShellStatus restore_topmost(platform::shell::NativeWindowHandle window) = 0;
};

// This build's restorer (win32: SetWindowPos; simulated machine: the window model is always on
// top already, so nothing to do).
std::shared_ptr<TopmostRestorer> system_topmost_restorer();

// The controller's record. Read and written only with the controller's mutex held.
struct WidgetControllerRecord {
    std::optional<base::TimePoint> hide_pending;
    bool shown = false;
    bool enabled = false;
};

// The shared controller: one record behind a mutex. Registered in the shell's state store
// (`app.try_state<WidgetController>()`) and handed to the event forwarder by `shared_ptr`.
//
// Lock order: the controller's mutex may be held while calling into the shell (whose window
// operations never wait for the event-loop thread) and the settings store; nothing here waits for
// the event-loop thread while holding it.
class WidgetController {
public:
    // `enabled`: the platform supports the widget and the saved `enabled` is true.
    WidgetController(base::Clock& clock, bool enabled, std::shared_ptr<state::VisualizationConsumers> consumers,
                     std::shared_ptr<TopmostRestorer> topmost);

    // The record with the mutex held for the guard's lifetime.
    class Guard {
    public:
        WidgetControllerRecord& record() { return controller_->record_; }
        WidgetController& controller() { return *controller_; }

    private:
        friend class WidgetController;
        Guard(WidgetController& controller) : controller_(&controller), lock_(controller.mutex_) {}
        WidgetController* controller_;
        std::unique_lock<std::mutex> lock_;
    };
    Guard lock() { return Guard(*this); }

    base::Clock& clock() const { return clock_; }
    state::VisualizationConsumers& consumers() const { return *consumers_; }
    TopmostRestorer& topmost() const { return *topmost_; }

private:
    base::Clock& clock_;
    std::shared_ptr<state::VisualizationConsumers> consumers_;
    std::shared_ptr<TopmostRestorer> topmost_;
    std::mutex mutex_;
    WidgetControllerRecord record_;
};
using WidgetControllerHandle = std::shared_ptr<WidgetController>;

// Stream edges and the debounce pass of the event forwarder; failures are logged.
void on_stream_started(WidgetController::Guard& controller, platform::shell::App& app);
void on_stream_stopped(WidgetController::Guard& controller);
void tick(WidgetController::Guard& controller, platform::shell::App& app);

// "Widget window not found", "Failed to show widget: {}", "Failed to hide widget: {}".
platform::shell::ShellStatus show_widget(WidgetController::Guard& controller, platform::shell::App& app);
platform::shell::ShellStatus hide_widget(WidgetController::Guard& controller, platform::shell::App& app);

// Sets or clears the widget-level consumer bit, then tells the widget page.
void emit_widget_visibility(platform::shell::App& app, state::VisualizationConsumers& consumers, bool visible);

// Creates the hidden widget window at the saved position, or at the default one.
platform::shell::ShellStatus create_widget_window(platform::shell::App& app, const config::WidgetConfig& saved);

// Centred near the bottom of the monitor holding the widget (full rectangle, physical pixels);
// (0, 0) when no monitor can be found.
std::pair<std::int32_t, std::int32_t> default_widget_position(platform::shell::App& app);

// Pops up the one-item lock menu over `window` at the mouse cursor.
platform::shell::ShellStatus build_widget_context_menu(platform::shell::Window& window, bool locked);

// The application-wide menu-event handler: acts on the lock item only. Needs the settings'
// folder and the platform's files from the state store (`AppStateInner`, `platform::Platform`).
void handle_widget_menu_event(platform::shell::App& app, const platform::shell::MenuEvent& event);

// Inverts the saved lock, saves config.toml and tells the widget page.
platform::shell::ShellStatus toggle_widget_lock(platform::shell::App& app, std::string_view id,
                                                const std::filesystem::path& app_data_dir,
                                                platform::Platform& platform);

}  // namespace ostrelle::widget
