// The one test of whether the driver is installed: a present device interface of its class.
#pragma once

#include "setup_common/setup_api.h"

namespace ostrelle::corvane {

// Absent means the list was read and held no interface (the enumeration ended with
// ERROR_NO_MORE_ITEMS); any other failure leaves the answer unknown.
enum class InterfaceState { Present, Absent, Unknown };

InterfaceState probe_driver_interface(setup::SetupApi& setup_api);

// Present, and nothing else, counts as installed.
inline bool driver_interface_present(setup::SetupApi& setup_api) {
    return probe_driver_interface(setup_api) == InterfaceState::Present;
}

}  // namespace ostrelle::corvane
