// The program's entry on the simulated machine named by OSTRELLE_SIM.
#include <cstdio>

#include "app/run.h"
#include "app/sim_control.h"
#include "corvane/sim/sim_programs.h"
#include "platform/shell/sim/sim_desktop.h"
#include "platform/sim/host_machine.h"
#include "platform/sim/sim_environment.h"

namespace {

// Chromium windows need a display of the host.
bool host_has_display() {
    for (const auto& [name, value] : ostrelle::platform::sim::host_process_environment()) {
        if ((name == "DISPLAY" || name == "WAYLAND_DISPLAY") && !value.empty()) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    (void)ostrelle::app::watch_termination();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto control_file = ostrelle::app::test_control_file(arguments);
    if (!control_file) {
        std::fprintf(stderr, "ostrelle: %s\n", control_file.error().chain().c_str());
        return 2;
    }
    auto machine = ostrelle::platform::sim::host_machine();
    if (!machine) {
        std::fprintf(stderr, "ostrelle: %s\n", machine.error().chain().c_str());
        return 1;
    }
    // The setup tool where the installed program finds it, so the driver wizard works end to end.
    if (auto placed = ostrelle::corvane::sim::install_into_machine(**machine); !placed) {
        std::fprintf(stderr, "ostrelle: placing the setup tool failed: %s\n", placed.error().chain().c_str());
        return 1;
    }
    ostrelle::app::ProgramParts parts;
    parts.desktop = [] { return std::make_shared<ostrelle::platform::shell::sim::SimDesktop>(); };
    parts.front_end = ostrelle::app::sim_front_end(**machine, *control_file, host_has_display());
    ostrelle::app::end_process(ostrelle::app::run((*machine)->platform(), arguments, std::move(parts)));
}
