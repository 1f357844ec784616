/*
 * Turns a hotkey failure into its display sentence by switching on the kind; two kinds add text
 * stored in the error, and one adds a limit from the binding rules.
 */
#include "hotkey/policy/hotkey_error.h"

#include <fmt/format.h>

#include "hotkey/binding.h"

namespace ostrelle::hotkey {

std::string HotkeyError::text() const {
    switch (kind) {
        case Kind::EmptyBinding:
            return "An enabled shortcut needs a key.";
        case Kind::ReleaseDelayOutOfRange:
            // The limit comes from the shared constant, so the sentence follows it when it
            // changes.
            return fmt::format("The release delay must be between 0 and {} milliseconds.", kMaxReleaseDelayMs);
        case Kind::KeepsKeyFromApps:
            return "This shortcut would keep its key from reaching other apps. Add Control, or two modifiers, or "
                   "use a function key.";
        case Kind::OtherAppsUseShortcut:
            return "Other apps use this shortcut, so it would stop working in them.";
        case Kind::MouseUnsupported:
            return "Mouse buttons can't be used as shortcuts on this platform.";
        case Kind::ModifierUnsupported:
            return "That modifier key can't be used in shortcuts on this platform.";
        case Kind::Reserved:
            // Copies the view into an owned string, so the result does not depend on the viewed
            // text staying alive.
            return std::string(reserved_message);
        case Kind::KeyUnsupported:
            return "That key can't be used as a shortcut on this platform.";
        case Kind::AlreadyUsed:
            return "This shortcut is already used by another app. Choose a different one.";
        case Kind::Registration:
            return "The shortcut could not be registered: " + detail;
    }
    // Reached only if kind holds a value outside the enumeration, since each enumerator returns
    // above.
    return {};
}

}  // namespace ostrelle::hotkey
