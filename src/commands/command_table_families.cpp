/*
 * Supplies the further command families, which command_table appends in this order after its own.
 */
#include "commands/dispatch.h"

namespace ostrelle::commands {

std::vector<std::span<const CommandSpec>> further_command_families() {
    return {driver_commands(), hotkey_commands(), window_commands(), widget_commands(), guide_commands(),
            update_commands()};
}

}  // namespace ostrelle::commands
