// Command lines for Windows programs: each argument must come back from the C runtime's parser as
// it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace ostrelle::platform {
namespace {

TEST(CommandLine, ArgumentsAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"install", "install"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(a"b)", R"("a\"b")"},
        {R"(C:\path\)", R"(C:\path\)"},                 // no quoting, so backslashes stay single
        {R"(C:\my path\)", R"("C:\my path\\")"},        // before the closing quote they double
        {R"(a\"b c)", R"("a\\\"b c")"},                 // before an escaped quote they double too
        {R"(a\\b c)", R"("a\\b c")"},                   // elsewhere they stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(quote_command_line_argument(c.argument), c.quoted) << c.argument;
}

TEST(CommandLine, TheProgramIsAlwaysQuoted) {
    const std::vector<std::string> arguments{"install", "x y"};
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\Ostrelle\drivers/tools/corvane.exe)", arguments),
              R"("C:\Program Files\Ostrelle\drivers/tools/corvane.exe" install "x y")");
    EXPECT_EQ(windows_command_line("a.exe", {}), R"("a.exe")");
}

}  // namespace
}  // namespace ostrelle::platform
