// corvane's command line: the C runtime's splitting rules, the word-for-word match, and the texts
// it prints for help and wrong arguments.
#include <gtest/gtest.h>

#include "corvane/core/command_line.h"
#include "corvane/core/corvane_main.h"
#include "corvane/core/driver_manager.h"
#include "corvane/core/report.h"
#include "setup_machine.h"

namespace ostrelle::corvane {
namespace {

// Checks corvane's path from the raw UTF-16 command line to what it prints. split_command_line
// drops the program name and cuts the rest into arguments, parse_command_line turns those words
// into a command or a usage error, and recognise_command_line goes from the raw line to that same
// result. The later tests hand ready-made outcomes to print_outcome over consoles that fail or
// record, and check the report's JSON escaping and the text made for system errors.
struct SplitCase {
    std::u16string line;
    std::vector<std::u16string> arguments;
};

TEST(CommandLine, SplitsByTheRuntimeRules) {
    // Backslashes are special only before a quote. Two and a quote give one backslash and a quote
    // that opens or closes, so a\\"b c" reads as a\b c; three and a quote give one backslash and a
    // literal quote. A doubled quote inside quotes is one literal quote.
    const std::vector<SplitCase> cases = {
        {u"", {}},
        {u"corvane.exe", {}},
        {u"corvane.exe   \t ", {}},
        {u"\"C:\\Program Files\\corvane.exe\" install", {u"install"}},
        {u"C:\\Program\" \"Files\\corvane.exe status", {u"status"}},
        {u"corvane.exe \"install\"", {u"install"}},
        {u"corvane.exe a\"b c\"d", {u"ab cd"}},
        {u"corvane.exe install \"\"", {u"install", u""}},
        {u"corvane.exe \"\" \"\"", {u"", u""}},
        {u"corvane.exe \"unclosed arg", {u"unclosed arg"}},
        {u"corvane.exe \"", {u""}},
        {u"corvane.exe a\\\\b", {u"a\\\\b"}},
        {u"corvane.exe a\\\"b", {u"a\"b"}},
        {u"corvane.exe a\\\\\"b c\"", {u"a\\b c"}},
        {u"corvane.exe a\\\\\\\"b", {u"a\\\"b"}},
        {u"corvane.exe \"a\"\"b\"", {u"a\"b"}},
        {u"corvane.exe \"a\"\"\"", {u"a\""}},
        {u"corvane.exe one\ttwo  three", {u"one", u"two", u"three"}},
        {u"corvane.exe \"trailing\\\\\"", {u"trailing\\"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(setup::narrow(c.line));
        EXPECT_EQ(split_command_line(c.line), c.arguments);
    }
}

TEST(CommandLine, RecognisesOnlyTheExactWords) {
    using V = std::variant<CorvaneCommand, UsageError>;
    // Both helpers wrap their result in the variant, so one comparison checks which alternative
    // came back as well as its contents.
    const auto command = [](Action a, CommandMode m = CommandMode::Plain) { return V(CorvaneCommand{a, m}); };
    const auto usage = [](std::string m) { return V(UsageError{"unsupported arguments: " + m}); };
    // No arguments mean status. Matching is exact in case, order and count. The usage text joins
    // the words with spaces, so an empty second argument shows only as the blank at the end of
    // "install ".
    const std::vector<std::pair<std::vector<std::string>, V>> cases = {
        {{}, command(Action::Status)},
        {{"status"}, command(Action::Status)},
        {{"help"}, command(Action::Help)},
        {{"--help"}, command(Action::Help)},
        {{"-h"}, command(Action::Help)},
        {{"install"}, command(Action::Install)},
        {{"install", "--quiet"}, command(Action::Install, CommandMode::Quiet)},
        {{"install", "--elevated-child"}, command(Action::Install, CommandMode::ElevatedChild)},
        {{"uninstall"}, command(Action::Uninstall)},
        {{"uninstall", "--quiet"}, command(Action::Uninstall, CommandMode::Quiet)},
        {{"uninstall", "--elevated-child"}, command(Action::Uninstall, CommandMode::ElevatedChild)},
        {{"STATUS"}, usage("STATUS")},
        {{"install", "--QUIET"}, usage("install --QUIET")},
        {{"-h", "status"}, usage("-h status")},
        {{"--quiet", "install"}, usage("--quiet install")},
        {{"install", "--quiet", "--quiet"}, usage("install --quiet --quiet")},
        {{"install", "--quiet", "--elevated-child"}, usage("install --quiet --elevated-child")},
        {{"status", "--quiet"}, usage("status --quiet")},
        {{"install", ""}, usage("install ")},
        {{" install"}, usage(" install")},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(parse_command_line(arguments), expected);
    }
}

TEST(CommandLine, AnUnpairedSurrogateIsAUsageError) {
    const std::u16string line = std::u16string(u"corvane.exe ins") + char16_t(0xD800) + u"tall";
    const auto result = recognise_command_line(line);
    ASSERT_TRUE(std::holds_alternative<UsageError>(result));
    EXPECT_EQ(std::get<UsageError>(result).message, "unsupported arguments: ins\xEF\xBF\xBDtall");
}

TEST(CommandLine, TheDriverManagersArgumentsSurviveTheRoundTrip) {
    // The path needs quotes for its blanks, so its last backslash must be doubled or it would
    // escape the closing quote. The argument c\\"d needs five backslashes on the line: four for
    // the pair and one for the quote.
    const std::vector<std::u16string> arguments = {u"-q", u"", u"C:\\Program Data\\x y\\", u"a\"b", u"c\\\\\"d", u"plain"};
    const std::u16string line = manager_command_line(u"C:\\stage\\vantrel.exe", arguments);
    EXPECT_EQ(line.substr(0, 23), u"\"C:\\stage\\vantrel.exe\" ");
    EXPECT_EQ(split_command_line(line), arguments);
}

TEST(CommandLine, HelpPrintsTheUsageTextAlone) {
    testing::SetupMachine machine;
    for (const std::string word : {"help", "--help", "-h"}) {
        const auto run = machine.corvane({word});
        EXPECT_EQ(run.exit_code, 0u);
        EXPECT_EQ(run.out,
                  "corvane.exe status\ncorvane.exe install [--quiet]\ncorvane.exe uninstall [--quiet]\n\n"
                  "Installs, removes, or checks the Ostrelle virtual microphone driver.\n"
                  "--quiet requires the caller to already be elevated and never prompts.\n");
    }
}

class FailingConsole final : public setup::Console {
public:
    std::u16string command_line() override { return u"corvane.exe status"; }
    setup::OsStatus write_out(std::string_view) override {
        return setup::os_failure(setup::OsError{232, "The pipe is being closed."});
    }
    void write_err(std::string_view utf8) override { err += utf8; }
    std::string err;
};

TEST(Output, AFailedWriteEndsWithADiagnosticOnStandardError) {
    FailingConsole console;
    SetupOutcome outcome{plain_report("status", "not_installed", 10), 10, true};
    // The outcome's own code, 10, gives way to kPrintFailedExitCode; the second call shows the
    // same for an outcome whose code is 0.
    EXPECT_EQ(print_outcome(console, outcome), kPrintFailedExitCode);
    EXPECT_EQ(console.err, "failed printing to stdout: The pipe is being closed. (os error 232)\n");
    console.err.clear();
    EXPECT_EQ(print_outcome(console, SetupOutcome{{}, 0, false}), kPrintFailedExitCode);
    EXPECT_FALSE(console.err.empty());
}

TEST(Output, ATextThatIsNotUtf8GivesTheFallbackLineAndKeepsTheExitCode) {
    class Capture final : public setup::Console {
    public:
        std::u16string command_line() override { return u""; }
        setup::OsStatus write_out(std::string_view utf8) override {
            out += utf8;
            return {};
        }
        void write_err(std::string_view) override {}
        std::string out;
    } console;
    CorvaneHelperReport report = plain_report("install", "driver_manager_failed", 42);
    // The bytes FF and FE never occur in UTF-8, so the report cannot be serialized. A fixed line
    // goes out in its place and, unlike after a failed write, the exit code stays 42.
    report.stdout_text = std::string("\xFF\xFE");
    EXPECT_EQ(print_outcome(console, SetupOutcome{report, 42, true}), 42);
    EXPECT_EQ(console.out, "{\"ok\":false,\"status\":\"serialization_failed\"}\n");
}

TEST(Output, EscapesEveryControlCharacter) {
    CorvaneHelperReport report = plain_report("usage", "invalid_command", 64);
    report.message = std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 16);
    EXPECT_EQ(*serialize_report(report),
              "{\"action\":\"usage\",\"ok\":false,\"status\":\"invalid_command\",\"alreadyInstalled\":false,"
              "\"driverInstalled\":false,\"exitCode\":64,\"rebootRequired\":false,"
              "\"message\":\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"}");
}

TEST(SystemErrorText, TrimsTheMessageAndWritesTheCode) {
    EXPECT_EQ(system_error_text({0x80070005, "Access is denied.\r\n"}), "Access is denied. (0x80070005)");
    // A message of blanks alone trims to nothing, so the code stands without brackets.
    EXPECT_EQ(system_error_text({0x80004005, " \t\r\n"}), "0x80004005");
    EXPECT_EQ(system_error_text({0, ""}), "0x00000000");
}

}  // namespace
}  // namespace ostrelle::corvane
