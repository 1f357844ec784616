/*
 * Joins the command families into one table that lives as long as the program. Order matters where
 * names repeat, because find_command returns the first match.
 */
#include <vector>

#include "commands/dispatch.h"

namespace ostrelle::commands {

std::span<const CommandSpec> command_table() {
    // Joined once; matching then only reads it.
    static const std::vector<CommandSpec> table = [] {
        std::vector<CommandSpec> all;
        std::vector<std::span<const CommandSpec>> families = {processing_commands(), query_commands(),
                                                              output_commands()};
        for (auto family : further_command_families()) families.push_back(family);
        for (auto family : families) all.insert(all.end(), family.begin(), family.end());
        return all;
    }();
    return table;
}

#ifndef OSTRELLE_COMMANDS_FURTHER_FAMILIES
// With the macro defined this body drops out, and another source file must supply the function.
std::vector<std::span<const CommandSpec>> further_command_families() { return {}; }
#endif

}  // namespace ostrelle::commands
