// The process's start: build the application context on its own 8 MiB thread, take the single
// instance, build the shell with the program's handlers and run the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/context.h"
#include "platform/shell/native.h"
#include "platform/shell/server/loopback_server.h"
#include "platform/shell/shell.h"

namespace ostrelle::app {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailedExitCode = 101;

// What the entry adds to the pages' side once the desktop exists.
struct FrontEndParts {
    // Starts the windows' browsers; null: each window's address is printed when it opens.
    std::shared_ptr<platform::shell::browser::BrowserLauncher> launcher;
    // Further routes of the loopback server.
    platform::shell::server::ExtraRoutes routes;
    // Called once the server listens and the shell exists, before the loop runs.
    std::function<base::Status(std::uint16_t port, const platform::shell::AppHandle& app)> ready;
};

// What differs between the two machines and what tests replace.
struct ProgramParts {
    std::function<platform::shell::AppContext()> build_context = platform::shell::build_context;
    std::function<std::shared_ptr<platform::shell::NativeDesktop>()> desktop;
    // Given the desktop just made (before the shell attaches to it).
    std::function<FrontEndParts(platform::shell::NativeDesktop& desktop)> front_end;
};

// Call first in the entry, before anything starts a thread: from then on termination requests reach
// the running program (they end its loop with exit code 0).
base::Status watch_termination();

// Returns the process's exit code; `arguments` are the launch arguments without the program path.
// The worker threads it started still run when it returns and the log is closed: the caller ends the
// process with end_process.
int run(platform::Platform& platform, const std::vector<std::string>& arguments, ProgramParts parts);

// Ends the process with `code` once the standard streams are written out. No static object is
// destroyed: the worker threads are never joined and keep using them until the process is gone.
[[noreturn]] void end_process(int code);

}  // namespace ostrelle::app
