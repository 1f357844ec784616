#include "app/run.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "app/log_target.h"
#include "app/pages/page_set.h"
#include "app/program.h"
#include "app/program_services.h"
#include "app/setup.h"
#include "app/windows.h"
#include "base/utf.h"
#include "commands/dispatch.h"
#include "logging/log.h"
#include "platform/shell/browser/browser_front_end.h"
#include "platform/shell/browser/sink_tap.h"
#include "platform/shell/server/loopback_server.h"
#include "platform/shell/shell_core.h"
#include "platform/shell/single_instance.h"
#include "platform/termination.h"
#include "platform/thread.h"
#include "widget/widget.h"

namespace ostrelle::app {
namespace {

void report_startup_error(platform::shell::App* app, const std::string& text) {
    LOG_ERROR(kAppLogTarget, fmt::format("Start-up failed: {}", text));
    std::fprintf(stderr, "ostrelle: start-up failed: %s\n", text.c_str());
    if (!app) return;
    platform::shell::MessageDialog dialog;
    dialog.title = "Ostrelle";
    dialog.message = fmt::format("Ostrelle could not start: {}", text);
    dialog.kind = platform::shell::DialogKind::Error;
    (void)app->dialogs().message(dialog);
}

// Separate simulated machines keep separate instances: their folders differ.
std::string instance_scope(platform::Platform& platform) {
    auto roaming = platform.paths.known_folder(platform::KnownFolder::RoamingAppData);
    return roaming ? roaming->string() : std::string();
}

std::mutex& termination_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& termination_handler() {
    static std::function<void()> handler;
    return handler;
}
void set_termination_handler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(termination_mutex());
    termination_handler() = std::move(handler);
}

// The core as the signal watcher and second launches see it: they may call in from their own
// threads at any time, also after `run` has returned. Weak: the core owns the second-launch callback.
struct CoreSlot {
    std::mutex mutex;
    std::weak_ptr<platform::shell::ShellCore> core;

    std::shared_ptr<platform::shell::ShellCore> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return core.lock();
    }
};

// Where no browser can be started: each window's address goes to standard output when the window
// opens, for a person to open it in a browser of their own.
class AddressPrinter final : public platform::shell::browser::BrowserLauncher {
public:
    platform::shell::ShellResult<std::unique_ptr<platform::shell::browser::BrowserProcess>> launch(
        const platform::shell::browser::BrowserLaunch& launch) override {
        // Logging may not have started yet, so the addresses go to standard output.
        std::printf("%s: %s\n", launch.label.c_str(), launch.url.c_str());
        std::fflush(stdout);
        return std::unique_ptr<platform::shell::browser::BrowserProcess>(std::make_unique<Printed>());
    }

private:
    // Counts as running until the program closes the window; the page's connection tells the rest.
    struct Printed final : platform::shell::browser::BrowserProcess {
        bool running() override { return !ended; }
        void terminate() override { ended = true; }
        bool has_native_window() const override { return false; }
        platform::shell::NativeWindowHandle find_window(const std::string&) override { return nullptr; }
        bool show(bool) override { return false; }
        bool focus() override { return false; }
        bool minimize(bool) override { return false; }
        bool set_position(platform::shell::PhysicalPosition) override { return false; }
        bool set_topmost(bool) override { return false; }
        bool set_title(const std::string&) override { return false; }
        bool start_dragging() override { return false; }
        std::atomic<bool> ended{false};
    };
};

}  // namespace

base::Status watch_termination() {
    return platform::watch_termination_requests([] {
        std::lock_guard<std::mutex> lock(termination_mutex());
        if (termination_handler()) termination_handler()();
    });
}

int run(platform::Platform& platform, const std::vector<std::string>& arguments, ProgramParts parts) {
    // Ctrl+C and termination signals end the loop through the exit event, with exit code 0.
    auto slot = std::make_shared<CoreSlot>();
    set_termination_handler([slot] {
        if (auto core = slot->get()) core->end_loop(0);
    });

    // The context is built where a deep build cannot overflow the main thread's 1 MiB stack.
    std::optional<platform::shell::AppContext> context;
    auto builder = platform::spawn_thread(
        "app-context", [&] { context = parts.build_context(); }, platform::ThreadOptions{kContextStackBytes});
    if (!builder) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", builder.error().text().c_str());
        return 1;
    }
    if (auto joined = builder->join(); !joined || !context) {
        std::fprintf(stderr, "ostrelle: creating the application context failed%s%s\n", joined ? "" : ": ",
                     joined ? "" : joined.error().chain().c_str());
        return kContextFailedExitCode;
    }

    // A second launch hands its arguments to the first and ends.
    std::vector<std::string> launch_args{"ostrelle"};
    launch_args.insert(launch_args.end(), arguments.begin(), arguments.end());
    std::error_code no_cwd;
    const std::filesystem::path cwd = std::filesystem::current_path(no_cwd);  // empty when unknown
    auto instance = platform::shell::acquire_single_instance(
        platform::shell::single_instance_key(context->identity.identifier, instance_scope(platform)),
        {launch_args, base::path_text(cwd)}, [slot](platform::shell::LaunchInfo launch) {
            if (auto shell = slot->get()) handle_secondary_launch(*shell, launch.args, launch.cwd);
        });
    if (!instance) {
        report_startup_error(nullptr, instance.error());
        return 1;
    }
    if (!*instance) return 0;

    platform::shell::ShellCoreOptions options;
    options.context = std::move(*context);
    if (auto roaming = platform.paths.known_folder(platform::KnownFolder::RoamingAppData)) {
        options.app_data_dir = *roaming / options.context.identity.identifier;
    }

    // The pages' windows: the desktop is tapped so that the browser windows report to the same core.
    auto tap = std::make_shared<platform::shell::browser::SinkTap>(parts.desktop());
    FrontEndParts front_parts = parts.front_end ? parts.front_end(tap->inner()) : FrontEndParts{};
    platform::shell::browser::FrontEndOptions front_options;
    front_options.launcher = front_parts.launcher ? front_parts.launcher : std::make_shared<AddressPrinter>();
    front_options.profile_root = options.app_data_dir / "browser";
    front_options.sink = [tap] { return tap->sink(); };
    front_options.clock = &platform.clock;
    auto front = std::make_shared<platform::shell::browser::BrowserFrontEnd>(std::move(front_options));

    platform::shell::server::ServerOptions server_options;
    server_options.pages = &pages::embedded_pages();
    server_options.core = front.get();
    server_options.extra_routes = std::move(front_parts.routes);
    auto server = platform::shell::server::LoopbackServer::start(std::move(server_options));
    if (!server) {
        report_startup_error(nullptr, server.error().chain());
        return 1;
    }

    options.desktop = tap;
    options.windows = front;
    options.args = arguments;
    options.before_restart = [lock = std::shared_ptr<platform::shell::SingleInstance>(std::move(*instance))] {
        lock->release();
    };
    auto core = platform::shell::ShellCore::create(std::move(options));
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->core = core;
    }

    core->set_invoke_handler([](platform::shell::Invocation call) {
        platform::shell::ReplyFn reply = [done = call.reply](bool ok, base::Json value) {
            if (ok) {
                done.resolve(std::move(value));
            } else {
                done.reject(std::move(value));
            }
        };
        commands::Call command =
            call.bytes_payload ? commands::Call(call.command, commands::BytesPayload{}, call.label, std::move(reply))
                               : commands::Call(call.command, std::move(call.args), call.label, std::move(reply));
        return commands::invoke_handler(*call.app, command);
    });
    // The core owns the handler, so it is alive whenever the handler runs.
    core->set_window_event_handler([shell = core.get()](platform::shell::Window& window,
                                                        const platform::shell::WindowEvent& event) {
        handle_window_event(*shell, window, event);
    });
    core->set_menu_event_handler(
        [](platform::shell::App& app, const platform::shell::MenuEvent& event) { widget::handle_widget_menu_event(app, event); });

    // The server answers the pages through the front end, which passes their calls to the core.
    auto stop_front = [&] {
        front->stop();
        (*server)->stop();
    };
    front->attach(**server, *core);
    if (auto watching = front->start_watching(); !watching) {
        report_startup_error(core.get(), watching.error().chain());
        stop_front();
        return 1;
    }

    auto exit_state = std::make_shared<ExitState>();
    const platform::shell::AppHandle app = core;
    if (front_parts.ready) {
        if (auto ready = front_parts.ready((*server)->port(), app); !ready) {
            report_startup_error(core.get(), ready.error().chain());
            stop_front();
            return 1;
        }
    }
    // Never destroyed: the threads that start-up spawns call into it, and they are never joined.
    SetupServices* services = program_setup_services(platform, arguments).release();
    const int code = core->run(
        [app, exit_state, &platform](platform::shell::App&, platform::shell::RunEvent& event) {
            handle_run_event(app, exit_state, event, platform.clock);
        },
        [app, &platform, services](platform::shell::App&) -> platform::shell::ShellStatus {
            register_command_services(*app, platform);
            if (auto done = setup_app(app, *services); !done) return tl::unexpected(done.error().chain());
            return {};
        });
    if (auto failed = core->setup_error()) report_startup_error(core.get(), *failed);
    set_termination_handler({});
    stop_front();
    close_program_log(*services);
    return code;
}

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Not exit(): it would run the destructors of static objects, here and in the libraries, under
    // the engine's shutdown and the other worker threads, which end only with the process.
    std::_Exit(code);
}

}  // namespace ostrelle::app
