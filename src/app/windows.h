// The native side of the windows "main", "guide" and "driver": titles, close requests (hidden,
// never destroyed), focus re-checks of microphone access, and second launches of the program.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_target.h"
#include "hotkey/runtime/hotkey_backend.h"
#include "platform/platform.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"
#include "state/window_operations.h"

namespace ostrelle::app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kGuideLabel = "guide";
inline constexpr std::string_view kDriverLabel = "driver";
inline constexpr std::string_view kMainWindowHiddenEvent = "main-window-hidden";
inline constexpr std::string_view kOnboardingPersistenceErrorEvent = "onboarding-persistence-error";
inline constexpr std::string_view kOnboardingPersistenceErrorText = "Could not save setup progress. Please try again.";
inline constexpr std::string_view kMicrophoneAccessChangedEvent = "microphone-access-changed";
inline constexpr std::string_view kFirstMinimizeTitle = "Ostrelle";
inline constexpr std::string_view kFirstMinimizeBody =
    "Ostrelle is still running in the system tray. Right-click the tray icon for options.";
inline constexpr std::string_view kMinimizedArgument = "--minimized";

struct WindowTitle {
    std::string_view label;
    std::string_view title;
};
inline constexpr WindowTitle kWindowTitles[] = {
    {kMainLabel, "Ostrelle"},
    {kGuideLabel, "Ostrelle Setup"},
    {kDriverLabel, "Virtual Microphone"},
};

// Sets each existing window's title; missing windows and failures are skipped silently.
void apply_window_titles(platform::shell::App& app);

// What window handling reads and changes of the shared state. Built from `AppStateInner` and the
// `platform::Platform` in the shell's state store.
struct WindowHandlingState {
    state::VisualizationConsumers& visualization_consumers;
    std::atomic<bool>& onboarding_dismissal_pending;
    std::filesystem::path app_data_dir;
    platform::Platform& platform;
    hotkey::HotkeyBackend* hotkey_backend = nullptr;
    // The microphone-access re-check (it announces a change itself).
    std::function<void()> recheck_microphone_access;
    // Gives a window the program's icons.
    std::function<void(platform::shell::Window&)> set_window_icons;
};

// The window-event handler. Does nothing for events that need the shared state before it is
// registered, except that a closing "main", "guide" or "driver" is still kept and hidden and a new
// native window of theirs gets the program's icons.
void handle_window_event(platform::shell::App& app, platform::shell::Window& window,
                         const platform::shell::WindowEvent& event);
void handle_window_event(platform::shell::App& app, platform::shell::Window& window,
                         const platform::shell::WindowEvent& event, const WindowHandlingState& state);

// "main" stopped being visible (closed, hidden by its page, its browser window gone): a hotkey
// capture it started must not keep swallowing input.
void on_main_window_hidden(hotkey::HotkeyBackend* backend);

platform::shell::ShellStatus emit_onboarding_persistence_error(platform::shell::App& app);

// The window commands' show and initial-setup check (the setup check with its flag set).
state::RestoreOperations main_window_operations(platform::shell::App& app);

// The single-instance callback, on whatever thread the plug-in calls it; the working directory is
// not used. The application handle lives as long as the process.
void handle_secondary_launch(platform::shell::App& app, const std::vector<std::string>& arguments,
                             std::string_view working_directory);
void schedule_secondary_launch(platform::shell::App& app);
void restore_main_window_after_secondary_launch(platform::shell::App& app);
void restore_main_window_after_secondary_launch(const state::RestoreOperations& operations);

// True when one of the process's own arguments is "--minimized".
bool launched_minimized(const std::vector<std::string>& arguments);

}  // namespace ostrelle::app
