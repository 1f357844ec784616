/*
 * Renders an action as log text by visiting its variant. The visitor needs an overload for each
 * alternative, so a new kind of action will not compile until it has one here.
 */
#include "hotkey/machine/messages.h"

#include <fmt/format.h>

namespace ostrelle::hotkey {

std::string debug_form(const HotkeyAction& action) {
    struct Form {
        std::string operator()(const HotkeyAction::SetMuted& a) const {
            // Doubled braces print as single ones.
            return fmt::format("SetMuted {{ muted: {}, mode: {} }}", a.muted, debug_form(a.mode));
        }
        std::string operator()(const HotkeyAction::ToggleMuted&) const { return "ToggleMuted"; }
        std::string operator()(const HotkeyAction::Captured& a) const {
            return "Captured(" + debug_form(a.binding) + ")";
        }
        std::string operator()(const HotkeyAction::CaptureCancelled&) const { return "CaptureCancelled"; }
    };
    return std::visit(Form{}, action.value);
}

}  // namespace ostrelle::hotkey
