// Reading the setup tool's report out of its standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "driver_install/windows/helper_report.h"

namespace ostrelle::driver_install {
namespace {

// Checks how one line is parsed into a CorvaneHelperReport and how the first such line is found in
// longer output. The tables for parse_helper_report_line hold lines it must refuse and lines it
// must accept; the table for find_helper_report sets the same valid line among other text. kValid
// and installed_report() are two forms of one report, so a change to either has to be made to
// both. The last test takes its cases from a text file and compares the fields read with those
// that a general JSON parser finds in the same text.
constexpr const char* kValid =
    R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})";

// The values stand in member order: ok, status, driver installed, exit code, reboot required, then
// message, tool path, INF path, stdout and stderr. The last five are empty optionals, which is
// what a missing or null key must give.
CorvaneHelperReport installed_report() {
    return CorvaneHelperReport{true, "installed", true, 0, false, {}, {}, {}, {}, {}};
}

TEST(HelperReport, LinesThatAreNoReport) {
    // Apart from the entries that are no objects, each is a valid report with one fault, so a
    // refusal points at that fault. 2147483648 and -2147483649 lie one step outside the range
    // whose two ends the next test accepts, and 18446744073709551615 would turn into -1 if it were
    // cut to 32 bits. 1.0 and 1e2 are whole in value but not written as integers.
    const std::vector<std::string> lines = {
        // a listed key twice, even with the same value
        R"({"ok":true,"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"message":null,"message":"x"})",
        // text after the object, another object after it
        std::string(kValid) + " x",
        std::string(kValid) + kValid,
        // "exitCode" not a whole number in the signed 32-bit range
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":1.0,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":1e2,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":2147483648,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":-2147483649,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":18446744073709551615,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":"0","rebootRequired":false})",
        // each required key missing
        R"({"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"driverInstalled":true,"exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0})",
        // wrong types, null for a required key
        R"({"ok":"true","status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})",
        R"({"ok":1,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"status":7,"driverInstalled":true,"exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":null,"exitCode":0,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":null,"rebootRequired":false})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":"no"})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"message":5})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"stderr":[]})",
        R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"toolPath":false})",
        // not objects
        "[1,2]", "true", "null", "\"text\"", "42", "{", "",
        R"([{"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false}])",
    };
    // An EXPECT lets the remaining lines run after a failure, and the streamed line tells which
    // entry it was.
    for (const auto& line : lines) EXPECT_FALSE(parse_helper_report_line(line)) << line;
}

TEST(HelperReport, LinesThatAreReports) {
    struct Case {
        std::string line;
        CorvaneHelperReport report;
    };
    // Hands a fresh installed_report() to the change and returns it, so a case names just the
    // field that differs. The change has to take its argument by reference, or its edit would be
    // lost.
    auto with = [](auto change) {
        auto report = installed_report();
        change(report);
        return report;
    };
    // The case with status "failed" fills all ten fields, which would show two optional texts
    // being swapped. Its empty message must come back as a present empty string, unlike null. An
    // exit code written -0 reads as plain 0.
    const std::vector<Case> cases = {
        {kValid, installed_report()},
        // keys in another order, unlisted keys ignored even when repeated or of any type
        {R"({"extra":1,"rebootRequired":false,"exitCode":0,"extra":[{}],"driverInstalled":true,"status":"installed","ok":true})",
         installed_report()},
        // optional keys: null and absent alike
        {R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"message":null,"toolPath":null,"infPath":null,"stdout":null,"stderr":null})",
         installed_report()},
        {R"({"ok":false,"status":"failed","driverInstalled":false,"exitCode":-2147483648,"rebootRequired":true,"message":"","toolPath":"C:\\t","infPath":"x.inf","stdout":"o","stderr":"e"})",
         CorvaneHelperReport{false, "failed", false, -2147483648, true, "", "C:\\t", "x.inf", "o", "e"}},
        {R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":2147483647,"rebootRequired":false})",
         with([](auto& r) { r.exit_code = 2147483647; })},
        {R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":-0,"rebootRequired":false})", installed_report()},
        // a nested object may repeat its keys: only the report's own are counted
        {R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false,"detail":{"ok":1,"ok":2}})",
         installed_report()},
    };
    for (const auto& c : cases) {
        const auto report = parse_helper_report_line(c.line);
        // Has to be an ASSERT, because the next line dereferences the report.
        ASSERT_TRUE(report) << c.line;
        EXPECT_EQ(*report, c.report) << c.line;
    }
}

TEST(HelperReport, TheFirstReportLineOfTheOutputIsFound) {
    const std::string other =
        R"({"ok":false,"status":"failed","driverInstalled":false,"exitCode":1,"rebootRequired":false})";
    struct Case {
        std::string output;
        bool found;
    };
    // In the last case the object is broken over two lines. Neither line is a report alone, and
    // the reader must not join them.
    const std::vector<Case> cases = {
        {std::string(kValid) + "\n", true},
        {std::string(kValid), true},                                          // no line end
        {"  \t" + std::string(kValid) + "   \r\n", true},                      // spaces, CRLF
        {"installing...\r\n{not json}\n\n[1]\n" + std::string(kValid) + "\nbye\n", true},  // log lines first
        {std::string(kValid) + "\n" + other + "\n", true},                     // two reports: the first
        {std::string(kValid) + " trailing\n", false},
        {"", false},
        {"\n\r\n  \n", false},
        {"{\"ok\":true,\n\"status\":\"installed\",\"driverInstalled\":true,\"exitCode\":0,\"rebootRequired\":false}\n", false},
    };
    for (const auto& c : cases) {
        const auto report = find_helper_report(c.output);
        EXPECT_EQ(report.has_value(), c.found) << c.output;
        // Checking the content matters for the case with two reports: the second would give exit
        // code 1 where installed_report() has 0.
        if (report && c.found) {
            EXPECT_EQ(*report, installed_report()) << c.output;
        }
    }
    // The same two reports in reverse order. The failed one now comes first and must be returned,
    // so position decides and not success.
    const auto second = find_helper_report("x\n" + other + "\n" + kValid + "\n");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exit_code, 1);
}

// Every line that the setup tool writes must read back with the same fields here, so that writer
// and reader cannot drift apart.
TEST(HelperReport, EveryLineTheSetupToolWritesIsRead) {
    const std::filesystem::path path = std::filesystem::path(OSTRELLE_SOURCE_DIR) / "tests/corvane/report_lines.txt";
    std::ifstream file(path);
    // A missing file skips the test, while a file that opens but holds no case fails at the end.
    if (!file) GTEST_SKIP() << "the setup tool's report lines are not in this tree: " << path;
    std::string line;
    int cases = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        // A case is a name, a space, an exit code, a space, and the report as the rest of the
        // line. For "a 5 {}" the spaces are at 1 and 3, which gives "a", "5" and "{}". The report
        // may hold further spaces, but the name may not. Without any space, first is npos, first +
        // 1 wraps to 0, and the second search fails too.
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        const std::string name = line.substr(0, first);
        const int exit_code = std::stoi(line.substr(first + 1, second - first - 1));
        const std::string text = line.substr(second + 1);
        ++cases;

        // The extra line in front makes the reader search for the report as it would in real
        // output.
        const auto report = find_helper_report("setup tool starting\n" + text + "\n");
        ASSERT_TRUE(report) << name;
        const auto json = base::parse_json(text);
        ASSERT_TRUE(json) << name;
        // The exit code is compared with the file's own column; the other fields are compared with
        // the parsed JSON.
        EXPECT_EQ(report->exit_code, exit_code) << name;
        EXPECT_EQ(report->ok, (*json)["ok"].get<bool>()) << name;
        EXPECT_EQ(report->status, (*json)["status"].get<std::string>()) << name;
        EXPECT_EQ(report->driver_installed, (*json)["driverInstalled"].get<bool>()) << name;
        EXPECT_EQ(report->reboot_required, (*json)["rebootRequired"].get<bool>()) << name;
        // An absent key must read as nullopt. A present message is taken as a string, so the
        // file's cases need text there and not null.
        const auto message = json->find("message");
        EXPECT_EQ(report->message, message == json->end() ? std::nullopt
                                                          : std::optional<std::string>(message->get<std::string>()))
            << name;
    }
    // Without this, a file of blank lines and # lines would pass with nothing checked.
    EXPECT_GT(cases, 0) << "no cases in " << path;
}

}  // namespace
}  // namespace ostrelle::driver_install
