#include "app/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "app/program.h"
#include "app/program_services.h"
#include "app/setup.h"
#include "app/windows.h"
#include "base/thread.h"
#include "commands/dispatch.h"
#include "logging/log.h"
#include "app/pages/page_set.h"
#include "platform/shell/server/loopback_server.h"
#include "platform/shell/shell_core.h"
#include "platform/shell/single_instance.h"
#include "platform/termination.h"
#include "widget/widget.h"

namespace ostrelle::app {
namespace {

constexpr std::string_view kTarget = "ostrelle";

void report_startup_error(platform::shell::App* app, const std::string& text) {
    LOG_ERROR(kTarget, fmt::format("Start-up failed: {}", text));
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

}  // namespace

base::Status watch_termination() {
    return platform::watch_termination_requests([] {
        std::lock_guard<std::mutex> lock(termination_mutex());
        if (termination_handler()) termination_handler()();
    });
}

int run(platform::Platform& platform, const std::vector<std::string>& arguments, ProgramParts parts) {
    // Ctrl+C and termination signals end the loop through the exit event, with exit code 0.
    std::shared_ptr<platform::shell::ShellCore> core;
    std::mutex core_mutex;
    set_termination_handler([&] {
        std::lock_guard<std::mutex> lock(core_mutex);
        if (core) core->end_loop(0);
    });

    // The context is built where a deep build cannot overflow the main thread's 1 MiB stack.
    std::optional<platform::shell::AppContext> context;
    auto builder = base::spawn_thread(
        "app-context", [&] { context = parts.build_context(); }, base::ThreadOptions{kContextStackBytes});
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
    auto instance = platform::shell::acquire_single_instance(
        platform::shell::single_instance_key(context->identity.identifier, instance_scope(platform)),
        {launch_args, ""}, [&](platform::shell::LaunchInfo launch) {
            std::shared_ptr<platform::shell::ShellCore> shell;
            {
                std::lock_guard<std::mutex> lock(core_mutex);
                shell = core;
            }
            if (shell) handle_secondary_launch(*shell, launch.args, launch.cwd);
        });
    if (!instance) {
        report_startup_error(nullptr, instance.error());
        return 1;
    }
    if (!*instance) return 0;

    platform::shell::ShellCoreOptions options;
    options.context = std::move(*context);
    options.desktop = parts.desktop();
    if (parts.windows) options.windows = parts.windows();
    if (auto roaming = platform.paths.known_folder(platform::KnownFolder::RoamingAppData)) {
        options.app_data_dir = *roaming / options.context.identity.identifier;
    }
    options.args = arguments;
    options.before_restart = [lock = std::shared_ptr<platform::shell::SingleInstance>(std::move(*instance))] {
        lock->release();
    };
    {
        std::lock_guard<std::mutex> lock(core_mutex);
        core = platform::shell::ShellCore::create(std::move(options));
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
    core->set_window_event_handler([&core](platform::shell::Window& window, const platform::shell::WindowEvent& event) {
        handle_window_event(*core, window, event);
    });
    core->set_menu_event_handler(
        [](platform::shell::App& app, const platform::shell::MenuEvent& event) { widget::handle_widget_menu_event(app, event); });

    // The pages and the bridge: the loopback server lives as long as the loop.
    platform::shell::server::ServerOptions server_options;
    server_options.pages = &pages::embedded_pages();
    server_options.core = core.get();
    auto server = platform::shell::server::LoopbackServer::start(std::move(server_options));
    if (!server) {
        report_startup_error(core.get(), server.error().chain());
        return 1;
    }
    for (const auto& window : core->context().windows) {
        (*server)->register_window(window.label);
        if (auto url = (*server)->page_url(window.label, window.page)) {
            // Logging starts with the setup routine, so the addresses go to standard output.
            std::printf("%s: %s\n", window.label.c_str(), url->c_str());
        }
    }
    std::fflush(stdout);


    auto exit_state = std::make_shared<ExitState>();
    const platform::shell::AppHandle app = core;
    static std::unique_ptr<SetupServices> services = program_setup_services(platform, arguments);
    const int code = core->run(
        [app, exit_state, &platform](platform::shell::App&, platform::shell::RunEvent& event) {
            handle_run_event(app, exit_state, event, platform.clock);
        },
        [app, &platform](platform::shell::App&) -> platform::shell::ShellStatus {
            register_command_services(*app, platform);
            if (auto done = setup_app(app, *services); !done) return tl::unexpected(done.error().chain());
            return {};
        });
    if (auto failed = core->setup_error()) report_startup_error(core.get(), *failed);
    set_termination_handler({});
    (*server)->stop();
    return code;
}

}  // namespace ostrelle::app
