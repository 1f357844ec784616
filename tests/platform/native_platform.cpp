/*
 * Hands the tests one platform per process: the system's own on Windows, elsewhere a simulated
 * machine built on first use and kept until exit.
 */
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
    // Initialising a local static runs once even if threads race here. Callers get a plain
    // reference and cannot be told of a failure, so a failed build aborts.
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

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    static const bool wine = [] {
        auto ntdll = native_platform().libraries.open("ntdll.dll");
        return ntdll && (*ntdll)->symbol("wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

}  // namespace ostrelle::testing
