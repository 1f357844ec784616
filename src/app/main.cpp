// The program's entry on the simulated machine named by OSTRELLE_SIM.
#include <cstdio>

#include "app/run.h"
#include "platform/host.h"
#include "platform/shell/sim/sim_desktop.h"

int main(int argc, char** argv) {
    (void)ostrelle::app::watch_termination();
    auto platform = ostrelle::platform::host();
    if (!platform) {
        std::fprintf(stderr, "ostrelle: %s\n", platform.error().chain().c_str());
        return 1;
    }
    ostrelle::app::ProgramParts parts;
    parts.desktop = [] { return std::make_shared<ostrelle::platform::shell::sim::SimDesktop>(); };
    return ostrelle::app::run(**platform, std::vector<std::string>(argv + 1, argv + argc), std::move(parts));
}
