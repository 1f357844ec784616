// Every report corvane prints, byte for byte: each case runs the real road on a simulated machine
// set up for it and must print the line tests/corvane/report_lines.txt holds under the case's name,
// with the exit code it names. Other readers of the report use the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "corvane/core/corvane_main.h"
#include "setup_machine.h"
#include "vantrel/core/vantrel_main.h"

namespace ostrelle::testing {
namespace {

using Prompt = platform::sim::SimSession::Prompt;
namespace errors = platform::sim::errors;

// Runs corvane once per case on a fresh simulated machine and compares the printed line and exit
// code with the stored ones. cases() gives the table; run_case builds the machine with or without
// the driver, applies the case's arrange step and runs the arguments; read_lines loads the
// expected results, keyed by case name. The arrange steps inject faults, set the answer to the
// elevation prompt or replace a child program. The test then matches cases and lines in both
// directions, so neither may lack its partner.
struct Case {
    std::string name;
    bool installed;
    std::vector<std::string> arguments;
    // Runs after the machine is built and before corvane starts; null leaves the machine as built.
    std::function<void(SetupMachine&)> arrange;
};

// A driver manager that exits with `code` after printing `out` and `err`, and changes nothing.
void script_vantrel(SetupMachine& m, std::uint32_t code, std::string out = {}, std::string err = {}) {
    // The lambda runs later, when vantrel is started, so it captures the code and texts by value;
    // the parameters are gone by then.
    m.replace_program("vantrel", [code, out, err](SimSetup&, setup::sim::SimProcess& p) {
        p.out = out;
        p.err = err;
        return code;
    });
}

// A driver manager that exits with `code` after installing (or removing) the driver for real.
void vantrel_then_exit(SetupMachine& m, std::uint32_t code) {
    m.replace_program("vantrel", [code](SimSetup& s, setup::sim::SimProcess& p) {
        setup::sim::SimProcess inner = p;
        auto seams = s.seams_for(inner);
        vantrel::VantrelSystem system{seams->boxes(), seams->setup_api(), seams->services(),
                                      seams->files(), seams->wave(),      seams->timing()};
        // The result is dropped: the driver is really added or removed while the caller sees the
        // chosen code, so the exit code and the machine's state can disagree.
        vantrel::vantrel_main(system);
        return code;
    });
}

// The child's installation moves every render default to another device, which Windows then keeps.
void child_moves_defaults(SetupMachine& m, std::uint32_t code) {
    // Set before the child runs, so that the later attempt to put the defaults back has no effect.
    m.machine().session().with([](auto& data) { data.policy_ignores_sets = true; });
    m.script_elevated_child(code, [](platform::sim::SimMachine& machine) {
        const std::string other = machine.audio().add_device(audio_device("Speakers (HDMI)", platform::AudioFlow::Render));
        machine.audio().set_default(platform::AudioFlow::Render, other);
    });
}

// A name is the key into report_lines.txt and may hold no space, because read_lines ends the name
// at the first one. The flag after it says whether the driver is there at the start. A new case
// needs a line of its own in the file, or the test stops at it.
std::vector<Case> cases() {
    const std::vector<std::string> install_quiet = {"install", "--quiet"};
    const std::vector<std::string> uninstall_quiet = {"uninstall", "--quiet"};
    // Quiet runs never prompt and need a caller that is already elevated, so the cases meant to
    // get past that check set this first.
    const auto elevated = [](SetupMachine& m) { m.set_user_elevated(true); };
    return {
        // The spine's own reports.
        {"status.present", true, {"status"}, nullptr},
        {"status.absent", false, {}, nullptr},
        {"usage.third_argument", false, {"install", "--quiet", "again"}, nullptr},
        {"usage.quote_in_argument", false, {"inst\"all"}, nullptr},
        {"elevated.token_test_failed", true, install_quiet,
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kOpenToken, errors::kAccessDenied); }},
        {"elevated.install_not_elevated", true, install_quiet, nullptr},
        {"elevated.uninstall_not_elevated", false, uninstall_quiet, nullptr},
        {"elevated.install_present", true, install_quiet, elevated},
        {"elevated.uninstall_absent", false, uninstall_quiet, elevated},
        // The user-session install road.
        {"install.1.present", true, {"install"}, nullptr},
        {"install.2.snapshot_failed", false, {"install"},
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kDefaultEndpoint.on("capture/console"), 0x80004005); }},
        {"install.3.declined", false, {"install"}, [](SetupMachine& m) { m.set_prompt(Prompt::Decline); }},
        {"install.4.current_exe", false, {"install"},
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kModuleFileName, errors::kAccessDenied); }},
        {"install.4.elevation_request", false, {"install"}, [](SetupMachine& m) { m.set_prompt(Prompt::Fail, 1155); }},
        {"install.4.child_exit_code", false, {"install"},
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kElevatedExitCode, errors::kAccessDenied); }},
        {"install.5.child_30", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(30); }},
        {"install.5.child_1223", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(1223); }},
        {"install.6.child_50", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(50); }},
        {"install.6.child_53", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(53); }},
        {"install.7.installed", false, {"install"}, nullptr},
        {"install.8.child_60", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(60); }},
        {"install.9.child_41", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(41); }},
        {"install.10.child_42", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(42); }},
        {"install.10.child_0_absent", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(0); }},
        {"install.10.child_crashed", false, {"install"}, [](SetupMachine& m) { m.script_elevated_child(0xC0000005); }},
        {"install.10.child_not_elevated", false, {"install"},
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kOpenToken, errors::kAccessDenied); }},
        {"install.guard.restore_failed", false, {"install"},
         [](SetupMachine& m) {
             // Makes the restore fail as child_moves_defaults does, but here the child runs the
             // real corvane_main, so the install itself can succeed and only the defaults stay
             // wrong.
             m.machine().session().with([](auto& data) { data.policy_ignores_sets = true; });
             m.replace_program("corvane", [](SimSetup& s, setup::sim::SimProcess& p) {
                 const std::string other =
                     s.machine().audio().add_device(audio_device("Speakers (HDMI)", platform::AudioFlow::Render));
                 // The move has to happen inside the child: any earlier, and the moved defaults
                 // would be the ones corvane remembers as the user's.
                 s.machine().audio().set_default(platform::AudioFlow::Render, other);
                 // Marked before seams_for, so that the seams are made from a process that is
                 // already elevated.
                 p.elevated = true;
                 auto seams = s.seams_for(p);
                 corvane::CorvaneSystem system{seams->console(), seams->elevation(), seams->children(),
                                               seams->staging(), seams->audio(),     seams->setup_api(),
                                               seams->timing()};
                 return static_cast<std::uint32_t>(corvane::corvane_main(system, corvane::sim::linux_payload()));
             });
         }},
        {"install.guard.reboot_and_restore_failed", false, {"install"}, [](SetupMachine& m) { child_moves_defaults(m, 50); }},
        {"install.guard.failed_after_failure", false, {"install"}, [](SetupMachine& m) { child_moves_defaults(m, 42); }},
        // The user-session uninstall road.
        {"uninstall.1.absent", false, {"uninstall"}, nullptr},
        {"uninstall.2.declined", true, {"uninstall"}, [](SetupMachine& m) { m.set_prompt(Prompt::Decline); }},
        {"uninstall.3.current_exe", true, {"uninstall"},
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kModuleFileName, errors::kAccessDenied); }},
        {"uninstall.3.elevation_request", true, {"uninstall"}, [](SetupMachine& m) { m.set_prompt(Prompt::Fail, 1155); }},
        {"uninstall.3.child_exit_code", true, {"uninstall"},
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kElevatedExitCode, errors::kAccessDenied); }},
        {"uninstall.4.child_1223", true, {"uninstall"}, [](SetupMachine& m) { m.script_elevated_child(1223); }},
        {"uninstall.4.child_30", true, {"uninstall"}, [](SetupMachine& m) { m.script_elevated_child(30); }},
        {"uninstall.5.child_50", true, {"uninstall"}, [](SetupMachine& m) { m.script_elevated_child(50); }},
        {"uninstall.6.uninstalled", true, {"uninstall"}, nullptr},
        {"uninstall.7.child_53", true, {"uninstall"}, [](SetupMachine& m) { m.script_elevated_child(53); }},
        {"uninstall.7.child_0_present", true, {"uninstall"}, [](SetupMachine& m) { m.script_elevated_child(0); }},
        {"uninstall.7.child_crashed", true, {"uninstall"}, [](SetupMachine& m) { m.script_elevated_child(0x80000003); }},
        // The elevated run: vantrel's exit code and the interface's final state.
        {"run.install.installed", false, install_quiet, elevated},
        {"run.install.6_present", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             // The driver is really installed, yet vantrel exits with 6, so the report has to
             // weigh a nonzero code against an interface that is present.
             vantrel_then_exit(m, 6);
         }},
        {"run.install.0_absent", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             // The reverse disagreement: exit code 0 and no driver. By clean_child_output's rules
             // the first text is trimmed to "Device installed" and the lone tab counts as no
             // output.
             script_vantrel(m, 0, "  Device installed\r\n", "\t");
         }},
        {"run.install.5", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             vantrel_then_exit(m, 5);
         }},
        {"run.install.3010_absent", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             script_vantrel(m, 3010);
         }},
        {"run.install.1641", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             script_vantrel(m, 1641);
         }},
        {"run.install.4", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             // JSON must escape the newline, the quotes and the final backslash; a raw newline
             // would split the report, which has to stay one line.
             script_vantrel(m, 4, "", "line one\nline \"two\"\\");
         }},
        {"run.install.minus_1", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             // Exit codes are unsigned 32-bit values, so -1 arrives as 0xFFFFFFFF.
             script_vantrel(m, 0xFFFFFFFF);
         }},
        {"run.uninstall.uninstalled", true, uninstall_quiet, elevated},
        {"run.uninstall.0_present", true, uninstall_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             // Nothing was removed, so the wait for the interface to vanish runs to its 30-second
             // deadline, on the simulated clock only.
             script_vantrel(m, 0);
         }},
        {"run.uninstall.5", true, uninstall_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             script_vantrel(m, 5);
         }},
        {"run.uninstall.4", true, uninstall_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             script_vantrel(m, 4);
         }},
        {"run.launch_failed", false, install_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             m.faults().fail_next(SimSetupFaults::kCreateProcess, errors::kAccessDenied);
         }},
        {"run.launch_failed_uninstall", true, uninstall_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             m.faults().fail_next(SimSetupFaults::kCreateProcess, errors::kNotEnoughMemory);
         }},
        {"run.staging_failed", true, uninstall_quiet,
         [](SetupMachine& m) {
             m.set_user_elevated(true);
             // This fault strikes while the staging directory is being made, before vantrel could
             // be launched from it.
             m.faults().fail_next(SimSetupFaults::kCreateDirectory, errors::kAccessDenied);
         }},
    };
}

std::filesystem::path lines_file() {
    // Built from a source directory fixed at compile time, so the test finds the file from
    // whatever directory it is run in.
    return std::filesystem::path(OSTRELLE_SOURCE_DIR) / "tests" / "corvane" / "report_lines.txt";
}

struct Expected {
    std::uint32_t exit_code;
    std::string line;
};

std::map<std::string, Expected> read_lines() {
    std::map<std::string, Expected> lines;
    // Binary mode keeps carriage returns, so the file needs plain \n line ends: a \r would stay on
    // the expected line and fail the match. If the file cannot be opened the map is empty and the
    // first case fails for want of a line.
    std::ifstream in(lines_file(), std::ios::binary);
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        const auto first = text.find(' ');
        const auto second = text.find(' ', first + 1);
        // Only the first two spaces split, so the JSON may hold more. For "status.absent 10 {...}"
        // first is 13 and second is 16: the name is characters 0 to 12, the code is the 2
        // characters from 14, and the line starts at 17. A name given twice keeps its last line.
        lines[text.substr(0, first)] = {static_cast<std::uint32_t>(std::stoul(text.substr(first + 1, second - first - 1))),
                                        text.substr(second + 1)};
    }
    return lines;
}

CorvaneRun run_case(const Case& c) {
    SetupMachine machine({.driver_installed = c.installed});
    if (c.arrange) c.arrange(machine);
    CorvaneRun run = machine.corvane(c.arguments);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. Checked here, it
    // covers failing runs as well as successful ones.
    EXPECT_FALSE(machine.staging_left()) << c.name << ": the staging directory outlived the run";
    return run;
}

TEST(ReportLines, EveryCasePrintsItsLine) {
    // OSTRELLE_REPORT_LINES_OUT names a file to write the lines this build prints (to review a change).
    if (const char* out = std::getenv("OSTRELLE_REPORT_LINES_OUT")) {
        std::ofstream file(out, std::ios::binary);
        for (const Case& c : cases()) {
            const CorvaneRun run = run_case(c);
            // The layout is the one read_lines takes apart, so this output can serve as new
            // entries; comments and blank lines are not written.
            file << c.name << ' ' << run.exit_code << ' ' << run.line() << '\n';
        }
        // Skipping ends the test here, so a writing run compares nothing and does not count as a
        // pass.
        GTEST_SKIP() << "lines written to " << out;
    }
    const auto expected = read_lines();
    std::set<std::string> seen;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        seen.insert(c.name);
        const auto it = expected.find(c.name);
        // ASSERT, because the iterator is dereferenced below; the first case without a line ends
        // the whole test.
        ASSERT_NE(it, expected.end()) << "no line for " << c.name;
        const CorvaneRun run = run_case(c);
        EXPECT_EQ(run.line(), it->second.line);
        EXPECT_EQ(run.exit_code, it->second.exit_code);
        // Exactly one byte more than the line, and the next check makes that byte \n, so nothing
        // else may be printed around the report.
        EXPECT_EQ(run.out.size(), run.line().size() + 1);
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_EQ(run.out.find('\r'), std::string::npos);
        EXPECT_TRUE(run.err.empty());
    }
    // Without this direction, a renamed or removed case would leave its old line behind unnoticed.
    for (const auto& [name, line] : expected) EXPECT_TRUE(seen.count(name)) << "a line without a case: " << name;
}

}  // namespace
}  // namespace ostrelle::testing
