#include "platform/native_platform.h"

#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include "platform/win32/system_platform.h"
#else
#include "platform/sim/sim_machine.h"
#endif

namespace ostrelle::testing {

platform::Platform& native_platform() {
#ifdef _WIN32
    return platform::win32::system_platform();
#else
    static auto machine = [] {
        auto made = platform::sim::SimMachine::create(base::steady_clock());
        if (!made) {
            std::cerr << "cannot build the simulated machine: " << made.error().chain() << "\n";
            std::abort();
        }
        return std::move(*made);
    }();
    return machine->platform();
#endif
}

}  // namespace ostrelle::testing
