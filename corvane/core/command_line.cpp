/*
 * Turns the raw UTF-16 command line into a command or a usage error. recognise_command_line splits
 * the line, converts each argument to UTF-8 and hands the list to parse_command_line, which
 * compares whole words and respects case. Quotes and backslashes are resolved before the
 * conversion, so the matching sees plain words: "install" in quotes is the same as install.
 */
#include "corvane/core/command_line.h"

#include "setup_common/text16.h"

namespace ostrelle::corvane {

namespace {

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    std::size_t i = 0;
    const std::size_t n = line.size();
    // The program name: quotes toggle and are dropped, a blank outside quotes ends it.
    bool quoted = false;
    // A backslash has no special meaning in the program name, so a quote after one still toggles.
    while (i < n) {
        const char16_t c = line[i];
        if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && is_blank(c)) {
            break;
        }
        ++i;
    }
    for (;;) {
        while (i < n && is_blank(line[i])) ++i;
        if (i >= n) break;
        // Something other than a blank is here, so an argument exists (a lone "" included).
        std::u16string current;
        quoted = false;
        while (i < n) {
            const char16_t c = line[i];
            if (!quoted && is_blank(c)) break;
            if (c == u'\\') {
                // The whole run is counted first, because its meaning depends on whether a quote
                // follows it.
                std::size_t run = 0;
                while (i < n && line[i] == u'\\') {
                    ++run;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    // Two backslashes before a quote give one backslash and leave the quote to
                    // open or close quoting; three give one backslash and a literal quote.
                    current.append(run / 2, u'\\');
                    if (run % 2 == 1) {
                        current += u'"';
                        ++i;
                    }
                } else {
                    // Without a quote behind them backslashes are literal, so C:\dir stays as it
                    // is.
                    current.append(run, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // A doubled quote inside quotes is one literal quote and the quoting goes on:
                // "a""b" gives a"b.
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    current += u'"';
                    i += 2;
                    continue;
                }
                // Quotes may start in mid-argument: a" b"c is the single argument a bc.
                quoted = !quoted;
                ++i;
                continue;
            }
            current += c;
            ++i;
        }
        arguments.push_back(std::move(current));
    }
    return arguments;
}

std::string_view action_word(Action action) {
    switch (action) {
        case Action::Status:
            return "status";
        case Action::Install:
            return "install";
        case Action::Uninstall:
            return "uninstall";
        case Action::Help:
            return "help";
    }
    return "status";
}

namespace {

// Arguments are joined by blanks without quoting, so one that holds a blank looks like two in the
// message.
UsageError usage_error(const std::vector<std::string>& arguments) {
    std::string message = "unsupported arguments: ";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) message += ' ';
        message += arguments[i];
    }
    return {message};
}

}  // namespace

std::variant<CorvaneCommand, UsageError> parse_command_line(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return CorvaneCommand{Action::Status, CommandMode::Plain};
    if (arguments.size() == 1) {
        const std::string& word = arguments[0];
        if (word == "status") return CorvaneCommand{Action::Status, CommandMode::Plain};
        if (word == "help" || word == "--help" || word == "-h") return CorvaneCommand{Action::Help, CommandMode::Plain};
        if (word == "install") return CorvaneCommand{Action::Install, CommandMode::Plain};
        if (word == "uninstall") return CorvaneCommand{Action::Uninstall, CommandMode::Plain};
        return usage_error(arguments);
    }
    // An option is accepted only after install or uninstall, so both status --quiet and --quiet
    // install end as usage errors. --elevated-child is accepted although the usage text does not
    // list it.
    if (arguments.size() == 2) {
        const std::string& word = arguments[0];
        const std::string& option = arguments[1];
        const bool action = word == "install" || word == "uninstall";
        const bool known = option == "--quiet" || option == "--elevated-child";
        if (action && known) {
            return CorvaneCommand{word == "install" ? Action::Install : Action::Uninstall,
                                  option == "--quiet" ? CommandMode::Quiet : CommandMode::ElevatedChild};
        }
    }
    return usage_error(arguments);
}

std::variant<CorvaneCommand, UsageError> recognise_command_line(std::u16string_view line) {
    std::vector<std::string> arguments;
    bool ill_formed = false;
    for (const std::u16string& argument : split_command_line(line)) {
        // Tested on the UTF-16 form, as the narrowed text no longer shows the fault. The loop runs
        // on so that the message holds all the arguments.
        ill_formed = ill_formed || setup::has_unpaired_surrogate(argument);
        arguments.push_back(setup::narrow(argument));
    }
    if (ill_formed) return usage_error(arguments);
    return parse_command_line(arguments);
}

}  // namespace ostrelle::corvane
