#include "platform/host.h"
#include "platform/sim/description.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::platform {

namespace {

base::Result<Platform*> build_host() {
    auto config = sim::config_from_environment(sim::host_process_environment());
    if (!config) return base::fail(config.error());
    auto machine = sim::SimMachine::create(base::steady_clock(), std::move(*config));
    if (!machine) return base::fail(machine.error());
    // Never destroyed: threads may use the platform while the process exits.
    return &machine->release()->platform();
}

}  // namespace

base::Result<Platform*> host() {
    static const base::Result<Platform*> platform = build_host();
    return platform;
}

}  // namespace ostrelle::platform
