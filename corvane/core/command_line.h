// corvane's command line: split by the C runtime's rules, then matched word for word.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrelle::corvane {

enum class Action { Status, Install, Uninstall, Help };
enum class CommandMode { Plain, Quiet, ElevatedChild };

struct CorvaneCommand {
    Action action = Action::Status;
    CommandMode mode = CommandMode::Plain;
    friend bool operator==(const CorvaneCommand&, const CorvaneCommand&) = default;
};

struct UsageError {
    std::string message;  // "unsupported arguments: ..."
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

// The arguments after the program name (which has its own rule and is dropped).
std::vector<std::u16string> split_command_line(std::u16string_view line);

std::variant<CorvaneCommand, UsageError> parse_command_line(const std::vector<std::string>& arguments);

// The split arguments as UTF-8 and matched; an argument that is not well-formed UTF-16 matches no
// keyword, so the list is a usage error (the message shows it with U+FFFD).
std::variant<CorvaneCommand, UsageError> recognise_command_line(std::u16string_view line);

std::string_view action_word(Action action);

inline constexpr std::string_view kUsageText =
    "corvane.exe status\n"
    "corvane.exe install [--quiet]\n"
    "corvane.exe uninstall [--quiet]\n"
    "\n"
    "Installs, removes, or checks the Ostrelle virtual microphone driver.\n"
    "--quiet requires the caller to already be elevated and never prompts.\n";

}  // namespace ostrelle::corvane
