/*
 * Wires the runtime together: commands flow from the backend to the controller, and actions from
 * the controller to the caller. The controller thread is started first, then the backend with the
 * same settings, so both begin from one state.
 */
#include "hotkey/runtime/hotkey_runtime.h"

#include <utility>

#include "hotkey/runtime/hotkey_controller.h"
#include "logging/log.h"

namespace ostrelle::hotkey {

base::Result<HotkeyRuntime> start_hotkey_runtime(platform::Platform& platform, const HotkeySettings& settings,
                                                 std::shared_ptr<HotkeyBackend> backend) {
    auto [command_sender, command_receiver] = base::unbounded<HotkeyRuntimeCommand>();
    auto [action_sender, action_receiver] = base::unbounded<HotkeyAction>();

    // Held by shared pointer so that the thread's callable can be copied without copying the
    // controller, which is moved out once when the thread runs.
    auto controller = std::make_shared<HotkeyController>(std::move(command_receiver), std::move(action_sender),
                                                         settings, platform.clock);
    // Detached: the handle is dropped at once.
    auto thread = platform.threads.spawn("hotkey-controller", [controller] { hotkey_controller(std::move(*controller)); });
    if (!thread) return base::fail(thread.error().context("failed to spawn hotkey controller thread"));

    // The backend receives the command sender, and its error is passed on without added context.
    if (auto backend_started = backend->start(std::move(command_sender), settings); !backend_started) {
        return base::fail(backend_started.error());
    }
    LOG_INFO(kRuntimeLogTarget, "Hotkey runtime started", logging::field("settings", debug_form(settings)));
    // The caller must keep the receiver: once it is gone, the controller stops at its next action.
    return HotkeyRuntime{std::move(backend), std::move(action_receiver)};
}

base::Status apply_hotkey_settings(HotkeyBackend& backend, const HotkeySettings& settings) {
    return backend.apply_settings(settings);
}

}  // namespace ostrelle::hotkey
