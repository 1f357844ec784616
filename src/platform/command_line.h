// The command line a Windows program receives: its arguments joined so that the C runtime's
// parser (and CommandLineToArgvW) gives each back exactly as it was.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ostrelle::platform {

// One argument, quoted only when it must be: empty, or holding a space, a tab or a quote.
std::string quote_command_line_argument(std::string_view argument);

// The program's path, always quoted (a path with spaces must not read as several arguments), then
// each argument quoted as needed, separated by single spaces.
std::string windows_command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace ostrelle::platform
