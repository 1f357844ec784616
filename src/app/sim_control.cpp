/*
 * Connects the simulated machine to the outside: it picks how windows open and, when a control
 * file is given, lets a test drive the program and read its models. sim_front_end returns a
 * function that, once called with the desktop, builds a Control, wires the hooks into its target
 * and hands back launcher, routes and a `ready` callback. Requests then run the hooks, which act
 * on the simulated driver or report through program_models. The hooks and `ready` share the
 * Control, whose mutex covers the app handle and the recordings.
 */
#include "app/sim_control.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/sim/sim_desktop.h"
#include "platform/shell/test_control/test_control.h"
#include "state/app_state.h"

namespace ostrelle::app {
namespace {

namespace shell = platform::shell;

// Never destroyed: the server's routes and the front end's launcher refer to it, and the shell
// outlives `run` in the worker threads, which end only with the process.
struct Control {
    platform::sim::SimMachine* machine = nullptr;
    // Must be set before `control`, which is built with a reference to it.
    std::unique_ptr<shell::test_control::TestControlTarget> target;
    std::unique_ptr<shell::test_control::TestControl> control;

    // Guards `app` and `recordings`. The pointers above are set before the routes are handed out
    // and are not changed afterwards, so they are read without it.
    std::mutex mutex;
    // Weak, because this object is never destroyed and an owning pointer would keep the
    // application alive with it.
    std::weak_ptr<shell::App> app;
    // Ids returned by the driver's start_recording, oldest first and used as a stack.
    std::vector<std::size_t> recordings;

    // Returns null until `ready` has stored the application, and again once it is gone, so callers
    // have to test the result.
    shell::AppHandle shell_app() {
        std::lock_guard lock(mutex);
        return app.lock();
    }
};

// Each hook keeps a reference to `control`, which therefore has to outlive them. None of them
// holds the mutex while calling the driver, so a slow driver call does not block the other hooks.
shell::test_control::ProgramHooks hooks_for(Control& control) {
    shell::test_control::ProgramHooks hooks;
    hooks.start_recording_application = [&control]() -> shell::ShellStatus {
        // Starting waits for the engine to answer the driver; the engine answers on its own thread.
        auto started = control.machine->driver().start_recording();
        if (!started) return tl::unexpected(started.error().chain());
        std::lock_guard lock(control.mutex);
        control.recordings.push_back(*started);
        return {};
    };
    hooks.stop_recording_application = [&control]() -> shell::ShellStatus {
        // Stops the newest recording first: with ids 3 and 7 stored, 7 is stopped and 3 remains.
        // Taking the id out under the lock keeps two requests at once from stopping the same one.
        std::size_t application = 0;
        {
            std::lock_guard lock(control.mutex);
            if (control.recordings.empty()) return tl::unexpected(std::string("no recording application is running"));
            application = control.recordings.back();
            control.recordings.pop_back();
        }
        control.machine->driver().stop_recording(application);
        return {};
    };
    hooks.install_driver = [&control]() -> shell::ShellStatus {
        if (control.machine->driver().installed()) return tl::unexpected(std::string("the driver is already installed"));
        if (auto installed = control.machine->driver().install(); !installed) {
            return tl::unexpected(installed.error().chain());
        }
        return {};
    };
    hooks.remove_driver = [&control]() -> shell::ShellStatus {
        if (!control.machine->driver().installed()) return tl::unexpected(std::string("the driver is not installed"));
        {
            // Removing the driver ends its recording applications.
            std::lock_guard lock(control.mutex);
            // Without this, a later stop request would pass the driver an id that ended with it,
            // instead of answering that nothing is recording.
            control.recordings.clear();
        }
        control.machine->driver().uninstall();
        return {};
    };
    hooks.models = [&control]() -> base::Json {
        // Before the application is known the answer is an empty object, without the "windows" and
        // "state" keys.
        auto app = control.shell_app();
        return app ? program_models(*app) : base::Json::object();
    };
    return hooks;
}

// Whether the program's hotkey backend swallows input for a shortcut being recorded; null when the
// backend keeps no such flag.
base::Json hotkey_capturing(const state::AppStateInner& state) {
    // A missing backend gives a null pointer here as well, so it is reported like a backend of
    // another type.
    const auto* backend = dynamic_cast<const hotkey::WindowsHotkeyBackend*>(state.hotkey_backend.get());
    return backend != nullptr ? base::Json(backend->shared().capture_active->load()) : base::Json();
}

}  // namespace

base::Result<std::optional<std::filesystem::path>> test_control_file(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        // The option includes its equals sign, so a bare "--test-control" does not match and is
        // passed over like any other argument.
        if (!argument.starts_with(kTestControlOption)) continue;
        const std::string file = argument.substr(kTestControlOption.size());
        // The message drops the trailing equals sign and reads "--test-control needs a file".
        if (file.empty()) return base::fail(fmt::format("{} needs a file", kTestControlOption.substr(0, kTestControlOption.size() - 1)));
        return std::optional<std::filesystem::path>(file);
    }
    // Success holding an empty optional: a missing option is not an error, and callers must check
    // both layers.
    return std::optional<std::filesystem::path>();
}

base::Json program_models(shell::App& app) {
    base::Json windows = base::Json::object();
    for (const auto& window : app.windows()) {
        // Either query can fail; the model then shows null, so that a reader can tell "unknown"
        // from false.
        const auto visible = window->is_visible();
        const auto minimized = window->is_minimized();
        windows[window->label()] = {{"visible", visible ? base::Json(*visible) : base::Json()},
                                    {"minimized", minimized ? base::Json(*minimized) : base::Json()}};
    }
    base::Json models{{"windows", windows}};
    // The state is missing until setup_app registers it, and the model is null until then. Each
    // value is loaded on its own, so the set is not a snapshot of one moment.
    if (auto state = app.try_state<state::AppStateInner>()) {
        models["state"] = {{"muted", state->mute.muted.load()},
                           {"nc_enabled", state->nc_enabled.load()},
                           {"vad_enabled", state->vad_enabled.load()},
                           {"driver_installed", state->driver_installed->load()},
                           {"mic_in_use", state->mic_in_use->load()},
                           {"engine_status", std::string(state->engine_status->get().name())},
                           {"hotkey_capturing", hotkey_capturing(*state)}};
    } else {
        models["state"] = base::Json();
    }
    return models;
}

std::function<FrontEndParts(shell::NativeDesktop&)> sim_front_end(platform::sim::SimMachine& machine,
                                                                  std::optional<std::filesystem::path> control_file,
                                                                  bool display) {
    // `machine` is captured by reference and must outlive both the returned function and the
    // Control made in it.
    return [&machine, control_file = std::move(control_file), display](shell::NativeDesktop& desktop) {
        FrontEndParts parts;
        if (!control_file) {
            if (display) parts.launcher = shell::browser::make_system_browser_launcher();
            return parts;
        }
        Control& control = *new Control;
        control.machine = &machine;
        // The cast is unchecked: with a control file, the desktop passed in has to be a
        // SimDesktop.
        control.target = shell::test_control::make_sim_desktop_target(static_cast<shell::sim::SimDesktop&>(desktop),
                                                                      hooks_for(control));
        control.control = std::make_unique<shell::test_control::TestControl>(*control_file, *control.target);
        // With a display the windows open for a person as well; tests run without one.
        parts.launcher = control.control->launcher(display ? shell::browser::make_system_browser_launcher() : nullptr);
        parts.routes = control.control->routes();
        parts.ready = [&control](std::uint16_t port, const shell::AppHandle& app) -> base::Status {
            {
                // The application is stored before the port is published, so that a request
                // arriving right after finds it. The lock ends before publish, leaving the hooks
                // free to take it.
                std::lock_guard lock(control.mutex);
                control.app = app;
            }
            return control.control->publish(port);
        };
        return parts;
    };
}

}  // namespace ostrelle::app
