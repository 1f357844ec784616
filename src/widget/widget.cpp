/*
 * Drives the widget window from stream edges: a start cancels a pending hide and shows the window
 * at once, a stop only notes the time, and a later tick does the hiding. These steps take a Guard,
 * so the controller's mutex is held while they read and change its record. The window must have
 * been created first, because showing and hiding look it up by label. Visibility changes also
 * switch a bit in the shared consumer mask, which other parts of the program wait on. The lock
 * menu works separately, through the saved settings, and leaves the controller's record alone.
 */
#include "widget/widget.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/store.h"
#include "logging/log.h"

namespace ostrelle::widget {

namespace {

using platform::shell::App;
using platform::shell::ShellStatus;

// Used for the menu handler's warning alone; the other messages here go to kLogTarget.
constexpr std::string_view kMenuLogTarget = "ostrelle";
constexpr const char* kNoMonitorWarning = "Widget: could not determine monitor info, using (0, 0)";

// Saturating, NaN to 0, fraction dropped toward zero.
std::int32_t to_i32(double value) {
    // NaN has to go first: it compares false with both limits and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // Converting an out-of-range double is undefined, so the limits are tested before the cast.
    // Both fit a double exactly: 3e9 gives 2147483647, and -1070.5 passes both tests and becomes
    // -1070.
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(std::trunc(value));
}

// Best effort: a failure is logged and not returned, so show_widget still succeeds with a window
// that may be covered.
void restore_topmost(WidgetController& controller, platform::shell::Window& window) {
    auto handle = window.native_handle();
    if (!handle) {
        LOG_WARN(kLogTarget, "WidgetController: failed to get widget window handle",
                 logging::field("error", handle.error()));
        return;
    }
    if (auto restored = controller.topmost().restore_topmost(*handle); !restored) {
        LOG_WARN(kLogTarget, "WidgetController: failed to restore topmost z-order",
                 logging::field("error", restored.error()));
    }
}

}  // namespace

WidgetController::WidgetController(base::Clock& clock, bool enabled,
                                   std::shared_ptr<state::VisualizationConsumers> consumers,
                                   std::shared_ptr<TopmostRestorer> topmost)
    : clock_(clock), consumers_(std::move(consumers)), topmost_(std::move(topmost)) {
    // The record's shown flag keeps its default of false, which matches the hidden window made by
    // create_widget_window.
    record_.enabled = enabled;
}

void emit_widget_visibility(App& app, state::VisualizationConsumers& consumers, bool visible) {
    if (visible) {
        // The bit is set before the wake-up, so a woken waiter that checks the mask finds it. Bits
        // of other consumers are kept.
        consumers.fetch_or(state::kWidgetLevel, std::memory_order_acq_rel);
        // The level emitter sleeps while nobody wants data.
        consumers.notify_all();
    } else {
        // Clears this one bit, so data continues for consumers whose bits remain set.
        consumers.fetch_and(~static_cast<std::uint32_t>(state::kWidgetLevel), std::memory_order_acq_rel);
    }
    // The mask has already changed here, and a failed event does not undo it.
    if (auto sent = app.emit_to(kWidgetLabel, kVisibilityEvent, base::Json(visible)); !sent) {
        LOG_WARN(kLogTarget, "WidgetController: failed to emit visibility change", logging::field("error", sent.error()),
                 logging::field("visible", visible));
    }
}

// The window is looked up even when the record says shown, so a missing window is an error in both
// cases. Calling this while shown skips the show and the event and just raises the window again.
ShellStatus show_widget(WidgetController::Guard& controller, App& app) {
    auto window = app.window(kWidgetLabel);
    if (!window) return tl::unexpected(std::string("Widget window not found"));
    WidgetControllerRecord& record = controller.record();
    if (!record.shown) {
        if (auto shown = window->show(); !shown) {
            return tl::unexpected(fmt::format("Failed to show widget: {}", shown.error()));
        }
        // Set only after the window was really shown, so a failed attempt leaves the record
        // unchanged and the next start tries again.
        record.shown = true;
        emit_widget_visibility(app, controller.controller().consumers(), true);
    }
    // Other topmost windows may have covered it since it was first shown.
    restore_topmost(controller.controller(), *window);
    return {};
}

ShellStatus hide_widget(WidgetController::Guard& controller, App& app) {
    WidgetControllerRecord& record = controller.record();
    // Already hidden counts as success, without looking for the window; tick can then drop its
    // pending hide.
    if (!record.shown) return {};
    auto window = app.window(kWidgetLabel);
    if (!window) return tl::unexpected(std::string("Widget window not found"));
    if (auto hidden = window->hide(); !hidden) {
        return tl::unexpected(fmt::format("Failed to hide widget: {}", hidden.error()));
    }
    // Reached only after a successful hide. On failure the flag and the consumer bit both stay
    // set, so a retry still does the whole job.
    record.shown = false;
    emit_widget_visibility(app, controller.controller().consumers(), false);
    return {};
}

void on_stream_started(WidgetController::Guard& controller, App& app) {
    WidgetControllerRecord& record = controller.record();
    // Comes before the enabled check and the show. A stream that restarts within the delay
    // therefore keeps the window visible without a flicker.
    record.hide_pending.reset();
    if (!record.enabled) {
        LOG_DEBUG(kLogTarget, "WidgetController: stream run but widget disabled");
        return;
    }
    if (auto shown = show_widget(controller, app); shown) {
        LOG_INFO(kLogTarget, "WidgetController: widget shown (stream started)");
    } else {
        LOG_WARN(kLogTarget, "WidgetController: failed to show widget", logging::field("error", shown.error()));
    }
}

void on_stream_stopped(WidgetController::Guard& controller) {
    WidgetControllerRecord& record = controller.record();
    // A repeated stop keeps the first time, so it cannot prolong the delay. With nothing shown
    // there is nothing to hide.
    if (!record.shown || record.hide_pending) return;
    record.hide_pending = controller.controller().clock().now();
    LOG_DEBUG(kLogTarget, "WidgetController: hide pending (stream stopped)");
}

void tick(WidgetController::Guard& controller, App& app) {
    WidgetControllerRecord& record = controller.record();
    if (!record.hide_pending) return;
    const base::TimePoint now = controller.controller().clock().now();
    // The cast drops the fraction: 2.9 s counts as 2 and waits, 3.0 s counts as 3 and hides.
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *record.hide_pending);
    if (whole_seconds < kHideDelay) return;
    if (auto hidden = hide_widget(controller, app); hidden) {
        record.hide_pending.reset();
        LOG_INFO(kLogTarget, "WidgetController: widget hidden (debounce elapsed)");
    } else {
        // The delay starts again from now, so a failing hide is retried about every three seconds
        // and not on each tick.
        record.hide_pending = now;
        LOG_WARN(kLogTarget, "WidgetController: failed to hide widget", logging::field("error", hidden.error()));
    }
}

std::pair<std::int32_t, std::int32_t> default_widget_position(App& app) {
    auto window = app.window(kWidgetLabel);
    if (!window) {
        LOG_WARN(kLogTarget, kNoMonitorWarning);
        return {0, 0};
    }
    std::optional<platform::shell::MonitorInfo> monitor;
    // Affects logging alone: the position is calculated the same way for the fallback monitor.
    bool holding_monitor = false;
    if (auto current = window->current_monitor(); current && current->has_value()) {
        monitor = **current;
        holding_monitor = true;
    } else if (auto all = app.available_monitors(); all && !all->empty()) {
        // Taken when the query failed and also when it succeeded without finding a monitor.
        monitor = all->front();
    }
    if (!monitor) {
        LOG_WARN(kLogTarget, kNoMonitorWarning);
        return {0, 0};
    }
    // For a 1920x1080 monitor at (0, 0), x is (1920 - 220) * 0.5 = 850 and y is 1080 - 56 - 80 =
    // 944. A monitor to the left, at x = -1920, gives -1070, so negative results are normal.
    const double x = static_cast<double>(monitor->position.x) +
                     (static_cast<double>(monitor->width) - kWidgetWidth) * 0.5;
    const double y = static_cast<double>(monitor->position.y) +
                     (static_cast<double>(monitor->height) - kWidgetHeight - kWidgetBottomMargin);
    const std::int32_t px = to_i32(x);
    const std::int32_t py = to_i32(y);
    if (holding_monitor) {
        LOG_DEBUG(kLogTarget, fmt::format("Widget default position: ({}, {}) on monitor {}x{} at ({}, {})", px, py,
                                          monitor->width, monitor->height, monitor->position.x, monitor->position.y));
    }
    return {px, py};
}

ShellStatus create_widget_window(App& app, const config::WidgetConfig& saved) {
    platform::shell::WindowConfig window;
    window.label = std::string(kWidgetLabel);
    window.page = std::string(kWidgetPage);
    window.title = std::string(kWidgetTitle);
    window.inner_width = kWidgetWidth;
    window.inner_height = kWidgetHeight;
    // Left unset without a saved position; the default is worked out after creation, because
    // default_widget_position needs the existing window to find its monitor.
    if (saved.position) window.position = platform::shell::PhysicalPosition{saved.position->x, saved.position->y};
    window.resizable = false;
    window.minimizable = false;
    window.maximizable = false;
    window.closable = false;
    window.decorations = false;
    window.shadow = false;
    window.transparent = true;
    window.always_on_top = true;
    window.skip_taskbar = true;
    // Staying hidden keeps the later move to the default position out of sight, and leaves the
    // first appearance to show_widget.
    window.visible = false;
    window.focused = false;

    auto created = app.create_window(window);
    if (!created) return tl::unexpected(created.error());

    if (!saved.position) {
        const auto [x, y] = default_widget_position(app);
        // A failed move is only logged: the window exists and creation still succeeds.
        if (auto moved = (*created)->set_position({x, y}); !moved) {
            LOG_WARN(kLogTarget, fmt::format("Widget: failed to set default position: {}", moved.error()));
        } else {
            LOG_INFO(kLogTarget, fmt::format("Widget: set default position to ({}, {})", x, y));
        }
    }
    LOG_INFO(kLogTarget, fmt::format("Widget window created (enabled={}, position={})", saved.enabled,
                                     config::to_log_text(saved.position)));
    return {};
}

ShellStatus build_widget_context_menu(platform::shell::Window& window, bool locked) {
    platform::shell::Menu menu;
    // The menu is built anew for each popup, so it carries the lock state the caller passes at
    // that moment. A choice is matched later by this id.
    menu.items.push_back({std::string(kLockMenuItemId), std::string(kLockMenuItemLabel), true, locked});
    return window.popup_menu(menu);
}

ShellStatus toggle_widget_lock(App& app, std::string_view id, const std::filesystem::path& app_data_dir,
                               platform::Platform& platform) {
    // Other ids succeed without touching the settings.
    if (id != kLockMenuItemId) return {};
    bool locked = false;
    auto saved = config::update_config(
        app_data_dir,
        [&](config::AppConfig& config) {
            // Inverts the value in the configuration being updated, not the one the menu was
            // opened with, and copies the result out for the event and the log.
            config.widget.locked = !config.widget.locked;
            locked = config.widget.locked;
        },
        platform);
    // Returns before the event, so the page is not told of a lock state that failed to save.
    if (!saved) return tl::unexpected(saved.error().message());
    (void)app.emit_to(kWidgetLabel, kLockEvent, base::Json(locked));
    LOG_INFO(kLogTarget, fmt::format("Widget: lock position toggled to {}", locked));
    return {};
}

void handle_widget_menu_event(App& app, const platform::shell::MenuEvent& event) {
    if (event.id != kLockMenuItemId) return;
    auto state = app.try_state<state::AppStateInner>();
    auto platform = app.try_state<platform::Platform>();
    // This error stands if either state is absent; otherwise the toggle's own result replaces it.
    ShellStatus toggled = tl::unexpected(std::string("application state is not ready"));
    if (state && platform) toggled = toggle_widget_lock(app, event.id, state->app_data_dir, *platform);
    if (!toggled) {
        LOG_WARN(kMenuLogTarget, fmt::format("Failed to handle widget menu event: {}", toggled.error()));
    }
}

}  // namespace ostrelle::widget
