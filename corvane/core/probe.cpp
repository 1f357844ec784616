/*
 * Asks for the first present interface of the driver's class and keeps a failed query apart from
 * an empty list.
 */
#include "corvane/core/probe.h"

#include "setup_common/identity.h"

namespace ostrelle::corvane {

InterfaceState probe_driver_interface(setup::SetupApi& setup_api) {
    auto list = setup_api.present_interfaces(setup::kInterfaceClass);
    if (!list || !*list) return InterfaceState::Unknown;
    const auto first = (*list)->enum_interface(0);
    if (first) return InterfaceState::Present;
    // Only the end of the list at index 0 proves absence.
    return first.error() == setup::win::kNoMoreItems ? InterfaceState::Absent : InterfaceState::Unknown;
}

}  // namespace ostrelle::corvane
