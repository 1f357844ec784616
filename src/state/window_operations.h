// The show-and-maybe-onboard step of the main window, as the window commands provide it to the
// parts below them: the tray's Open and a second launch of the program.
#pragma once

#include <functional>
#include <string>

#include "platform/shell/shell.h"

namespace ostrelle::state {

struct RestoreOperations {
    std::function<platform::shell::ShellStatus()> show_main_window;
    // The presentation chosen, as log lines write it ("None", "DriverRecovery", "Onboarding").
    std::function<platform::shell::ShellResult<std::string>()> maybe_open_initial_setup;
};

}  // namespace ostrelle::state
