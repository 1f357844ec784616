// The widget's settings as the pages read and change them, switching the widget on and off at
// once, its saved position and its right-click menu.
#pragma once

#include <cstdint>

#include "commands/dispatch.h"
#include "widget/widget.h"

namespace ostrelle::commands {

// The saved `locked` (get_widget_config wraps it as {"locked": ...}).
CommandResult<bool> get_widget_locked(state::AppStateInner& state, platform::Platform& platform);
CommandResult<void> set_widget_locked(state::AppStateInner& state, platform::Platform& platform, bool locked);
CommandResult<bool> get_widget_enabled(state::AppStateInner& state, platform::Platform& platform);
// Saves first; when the widget cannot follow, the old value is saved back (the file then holds
// what it held before) and the controller keeps its flag.
CommandResult<void> set_widget_enabled(platform::shell::App& app, state::AppStateInner& state,
                                       platform::Platform& platform, widget::WidgetController& controller,
                                       bool enabled);
CommandResult<void> save_widget_position(state::AppStateInner& state, platform::Platform& platform, std::int32_t x,
                                         std::int32_t y);
CommandResult<void> show_widget_context_menu(platform::shell::Window& window, state::AppStateInner& state,
                                             platform::Platform& platform);

}  // namespace ostrelle::commands
