// Readable failure messages for the hotkey records.
#pragma once

#include <ostream>

#include "hotkey/machine/messages.h"

namespace ostrelle::hotkey {

inline void PrintTo(const HotkeyAction& action, std::ostream* os) {
    *os << debug_form(action);
}

inline void PrintTo(const HotkeyBinding& binding, std::ostream* os) {
    *os << debug_form(binding);
}

}  // namespace ostrelle::hotkey
