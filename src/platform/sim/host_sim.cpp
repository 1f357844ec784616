/*
 * Builds the simulated machine from the process environment once and gives callers its platform.
 * The function-local static makes concurrent first calls wait for a single build, and it keeps a
 * failure as well, so a bad configuration is reported on later calls without another attempt.
 */
#include "platform/host.h"
#include "platform/sim/description.h"
#include "platform/sim/host_machine.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::platform {

namespace {

base::Result<sim::SimMachine*> build_host() {
    auto config = sim::config_from_environment(sim::host_process_environment());
    if (!config) return base::fail(config.error());
    auto machine = sim::SimMachine::create(base::steady_clock(), std::move(*config));
    if (!machine) return base::fail(machine.error());
    // Never destroyed: threads may use the platform while the process exits.
    return machine->release();
}

}  // namespace

base::Result<sim::SimMachine*> sim::host_machine() {
    static const base::Result<SimMachine*> machine = build_host();
    return machine;
}

base::Result<Platform*> host() {
    auto machine = sim::host_machine();
    if (!machine) return base::fail(machine.error());
    return &(*machine)->platform();
}

}  // namespace ostrelle::platform
