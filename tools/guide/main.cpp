// ostrelle-guide on this process's platform: the simulated machine that OSTRELLE_SIM describes on
// Linux, the system on Windows (see guide_cli.h).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "guide_cli.h"
#include "platform/host.h"

int main(int argc, char** argv) {
    using namespace ostrelle;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The same platform the noise model is loaded through.
    auto platform = platform::host();
    if (!platform) {
        std::fprintf(stderr, "ostrelle-guide: %s\n", platform.error().chain().c_str());
        return 1;
    }
    return tools::run_guide_cli(arguments, guide::GuideContext::from(**platform), guide::default_processor_factory(),
                                std::cout, std::cerr);
}
