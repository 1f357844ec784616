/*
 * Checks how an earlier copy of the program under the roaming folder is found, closed and taken
 * out of the Run key, all against simulated processes and a simulated registry. The path tests
 * come first, because the later groups depend on paths being matched loosely in spelling but
 * strictly in identity. The process tests follow a close through its stages: list the candidates,
 * open them for termination, terminate, then wait on a manual clock. The registry tests apply the
 * same match to the command line in the Run value. Faults are armed by step and by process id or
 * key, so one call can fail while its neighbours still work.
 */
#include "autostart/older_installation.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "autostart/fake_paths.h"
#include "base/clock.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"

namespace ostrelle::autostart {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;
using platform::sim::Faults;
using platform::sim::SimProcesses;
using platform::sim::SimRegistry;
using namespace std::chrono_literals;

// This must stay equal to the default roaming folder of FakePaths plus \Ostrelle\Ostrelle.exe; the
// fixtures below rely on the two agreeing.
constexpr const char* older_install_exe = "C:\\Users\\alice\\AppData\\Roaming\\Ostrelle\\Ostrelle.exe";

TEST(LegacyInstallExePath, JoinsTheRoamingFolderAndNothingWithoutIt) {
    testing::FakePaths paths;
    EXPECT_EQ(legacy_install_exe_path(paths), older_install_exe);
    // A roaming folder that already ends in a separator must not produce a doubled one, so the
    // expected path is unchanged.
    paths.roaming = "C:\\Users\\alice\\AppData\\Roaming\\";
    EXPECT_EQ(legacy_install_exe_path(paths), older_install_exe);
    // Without the folder there is no path to compare with, and the result is nullopt, not a
    // relative path that could match something else.
    paths.roaming.reset();
    EXPECT_EQ(legacy_install_exe_path(paths), std::nullopt);
}

TEST(NormalizeWindowsPath, RemovesWhatDoesNotNameADifferentFile) {
    struct Case {
        const char* path;
        const char* normalized;
    };
    const Case cases[] = {
        {"C:\\Users\\Alice\\Ostrelle.exe", "c:\\users\\alice\\ostrelle.exe"},
        {"C:/Users/Alice/Ostrelle.exe", "c:\\users\\alice\\ostrelle.exe"},
        {"\\\\?\\C:\\Tools\\", "c:\\tools"},
        {"//?/C:/Tools//", "c:\\tools"},
        {"\\\\?\\\\\\?\\C:\\x", "\\\\?\\c:\\x"},  // only one prefix goes
        {"C:\\Users\\ÅSA\\ΣΟΦΙΑ\\ДОМ", "c:\\users\\åsa\\σοφια\\дом"},
        {"C:\\İ", "c:\\i\xCC\x87"},
        {"C:\\\xFF\\x", "c:\\\xEF\xBF\xBD\\x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_windows_path(c.path), c.normalized) << c.path;
    }
}

TEST(SameNormalizedPath, IgnoresCaseSlashesPrefixAndTrailingSeparators) {
    EXPECT_TRUE(same_normalized_path(older_install_exe, "c:/users/ALICE/appdata/roaming/ostrelle/ostrelle.exe"));
    // Prefix and trailing backslash are added together, so both must be stripped from the same
    // path for this to hold.
    EXPECT_TRUE(same_normalized_path(older_install_exe, std::string("\\\\?\\") + older_install_exe + "\\"));
    // The comparison covers the whole path. A prefix match would take a renamed Ostrelle.exe.old
    // for the program itself.
    EXPECT_FALSE(same_normalized_path(older_install_exe, std::string(older_install_exe) + ".old"));
    EXPECT_FALSE(same_normalized_path(older_install_exe, "D:\\Users\\alice\\AppData\\Roaming\\Ostrelle\\Ostrelle.exe"));
}

// The matcher tests whether a command line starts with a known path, which avoids having to split
// an unquoted line into program and arguments.
TEST(RunEntryTargetsPath, RecognisesTheProgramAtTheStartOfTheCommandLine) {
    // The space in the folder name makes the unquoted form ambiguous: cutting at the first white
    // space would leave C:\Users\Jo as the program.
    const std::string spaced = "C:\\Users\\Jo Doe\\AppData\\Roaming\\Ostrelle\\Ostrelle.exe";
    struct Case {
        std::string command_line;
        std::string path;
        bool targets;
    };
    const Case cases[] = {
        {std::string("\"") + older_install_exe + "\" --minimized", older_install_exe, true},
        {std::string(older_install_exe) + " --minimized", older_install_exe, true},
        {std::string(older_install_exe), older_install_exe, true},
        {std::string("  \t") + older_install_exe + "\t--minimized  ", older_install_exe, true},
        {"c:/users/alice/appdata/roaming/ostrelle/OSTRELLE.EXE --minimized", older_install_exe, true},
        {spaced + " --minimized", spaced, true},
        {"\"" + spaced + "\"", spaced, true},
        {std::string("\"\\\\?\\") + older_install_exe + "\" --minimized", older_install_exe, true},
        {std::string(older_install_exe) + "\xC2\xA0--minimized", older_install_exe,
         true},  // no-break space is white space
        // Unquoted, only slashes and case are normalised.
        {std::string("\\\\?\\") + older_install_exe + " --minimized", older_install_exe, false},
        {std::string(older_install_exe) + "2 --minimized", older_install_exe, false},
        {std::string(older_install_exe) + ".old", older_install_exe, false},
        {std::string("\"") + older_install_exe + " --minimized", older_install_exe, false},
        {"\"C:\\Program Files\\Ostrelle\\ostrelle.exe\" --minimized", older_install_exe, false},
        {"", older_install_exe, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_entry_targets_path(c.command_line, c.path), c.targets) << c.command_line;
    }
}

// Holds a process table with two instances of the older copy and several near misses. Tests that
// need another starting state build their own table on the same clock.
class OlderInstances : public ::testing::Test {
protected:
    base::ManualClock clock;
    Faults faults;
    // The table already contains process 100, the program's own, without a start() call; the close
    // test expects it to be still running afterwards.
    SimProcesses processes{clock, faults, 100};
    testing::FakePaths paths;

    // Ids 310 and 330 are the older copy, 330 spelled with other case and slashes. Id 320 differs
    // by its .old suffix and 340 is the installation in Program Files, so neither may be matched.
    void SetUp() override {
        processes.start(200, "C:\\Windows\\explorer.exe");
        processes.start(310, older_install_exe);
        processes.start(320, "C:\\Users\\alice\\AppData\\Roaming\\Ostrelle\\Ostrelle.exe.old");
        processes.start(330, "c:/users/alice/appdata/roaming/OSTRELLE/ostrelle.exe");
        processes.start(340, "C:\\Program Files\\Ostrelle\\ostrelle.exe");
    }

    // Counts the opens that asked for all the bits in rights, possibly among others; comparing
    // with rights and not with zero keeps a partial overlap from counting.
    std::size_t opens_with(std::uint32_t rights) const {
        std::size_t n = 0;
        for (const auto& call : processes.opens()) n += (call.access & rights) == rights ? 1 : 0;
        return n;
    }
};

// A process that cannot be inspected is left out of the list and does not fail it.
TEST_F(OlderInstances, ListsProcessesAtTheOlderPathInSnapshotOrder) {
    processes.set_own_image_path(older_install_exe);  // the program's own process is never a candidate
    processes.start(350, older_install_exe);
    // Id 350 fails when it is opened and 360, below, opens but will not give its image path, so
    // both places where inspection can fail are passed through.
    faults.fail_always(SimProcesses::kOpen.on("350"), platform::win_error::access_denied);
    processes.start(360, older_install_exe);
    faults.fail_always(SimProcesses::kImagePath.on("360"), platform::win_error::access_denied);

    auto found = find_product_processes(processes, paths);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (std::vector<std::uint32_t>{310, 330}));
}

TEST_F(OlderInstances, WithoutARoamingFolderNothingIsFoundOrTouched) {
    paths.roaming.reset();
    // The armed fault acts as a tripwire: a snapshot taken here would turn into an error, so the
    // successes below show that a missing folder ends both calls before they look at processes.
    faults.fail_always(SimProcesses::kSnapshot, platform::win_error::access_denied);

    auto found = find_product_processes(processes, paths);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    auto closed = close_older_instance(processes, paths);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 0u);
    EXPECT_TRUE(processes.running(310));
}

// The snapshot has three steps, create, first entry and next entry, and each puts its own text in
// front of the system error.
TEST_F(OlderInstances, SnapshotFailuresNameTheStepThatFailed) {
    struct Case {
        platform::sim::FaultTarget fault;
        std::uint32_t code;
        const char* error;  // empty: success with an empty list
    };
    // The number at the end is the Windows code in the low half of 0x80070000: 1234 is 0x4D2,
    // hence 0x800704D2. That code has no system text here, so the number stands alone. In the last
    // row, no_more_files on the first entry means an empty table and not a failure.
    const Case cases[] = {
        {SimProcesses::kSnapshot, 5, "Failed to enumerate Windows processes: Access is denied. (0x80070005)"},
        {SimProcesses::kSnapshotFirst, 6,
         "Failed to read Windows process snapshot: The handle is invalid. (0x80070006)"},
        {SimProcesses::kSnapshotNext.on("2"), 1234, "Failed to continue Windows process snapshot: 0x800704D2"},
        {SimProcesses::kSnapshotFirst, platform::win_error::no_more_files, ""},
    };
    for (const Case& c : cases) {
        // A table and fault set per case keep an armed fault from reaching the next row.
        Faults table_faults;
        SimProcesses table{clock, table_faults, 100};
        table.start(310, older_install_exe);
        table_faults.fail_always(c.fault, c.code);
        auto found = find_product_processes(table, paths);
        if (*c.error == '\0') {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_TRUE(found->empty());
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(), c.error);
        }
    }
}

// The returned count is the number of instances closed, here 310 and 330, each terminated with
// exit code 0.
TEST_F(OlderInstances, CloseTerminatesEveryOlderInstanceAndLeavesTheRest) {
    auto closed = close_older_instance(processes, paths);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(*closed, 2u);
    EXPECT_EQ(processes.terminated_with(310), 0u);
    EXPECT_EQ(processes.terminated_with(330), 0u);
    EXPECT_FALSE(processes.running(310));
    EXPECT_FALSE(processes.running(330));
    // The bystanders include the program's own process 100 and the current installation, 340.
    for (std::uint32_t other : {100u, 200u, 320u, 340u}) EXPECT_TRUE(processes.running(other)) << other;
}

TEST_F(OlderInstances, CloseWithNoOlderInstanceOpensNothingForTermination) {
    processes.end(310);
    processes.end(330);
    auto closed = close_older_instance(processes, paths);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 0u);
    // Listing opens processes too, but without the terminate right, so a count of zero shows that
    // this right is requested once there is a candidate to close.
    EXPECT_EQ(opens_with(platform::ProcessTerminate), 0u);
}

// Windows can give the id of an ended process to a new one, so an id from the listing does not
// prove identity. The image path is checked again on the process opened for termination; an
// instance that is gone, replaced or unreadable is skipped without an error, and 330 is still
// closed.
TEST_F(OlderInstances, CloseSkipsAnInstanceThatEndedOrWhoseIdWasReused) {
    struct Case {
        const char* name;
        std::function<void(SimProcesses&, Faults&)> between_listing_and_closing;
        std::size_t closed;
        bool survivor_310;
    };
    const Case cases[] = {
        {"ended", [](SimProcesses& p, Faults&) { p.end(310); }, 1, false},
        {"id reused", [](SimProcesses& p, Faults&) { p.start(310, "C:\\Tools\\editor.exe"); }, 1, true},
        {"path unreadable",
         [](SimProcesses&, Faults& f) {
             f.fail_always(SimProcesses::kImagePath.on("310"), platform::win_error::access_denied);
         },
         1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Faults table_faults;
        SimProcesses table{clock, table_faults, 100};
        table.start(310, older_install_exe);
        table.start(330, older_install_exe);
        bool done = false;
        table.on_open([&](const platform::sim::OpenCall& call) {
            // The listing also opens 310, so the terminate right is what marks the second phase.
            // The done flag limits the change to one run even if the process is opened again.
            if (call.pid == 310 && (call.access & platform::ProcessTerminate) != 0 && !done) {
                done = true;
                c.between_listing_and_closing(table, table_faults);
            }
        });
        auto closed = close_older_instance(table, paths);
        ASSERT_TRUE(closed) << closed.error().message();
        EXPECT_EQ(*closed, c.closed);
        EXPECT_FALSE(table.running(330));
        // In the reuse case the survivor is the editor that now owns id 310. In the unreadable
        // case it is the older copy itself, left running because its identity could not be
        // confirmed.
        EXPECT_EQ(table.running(310), c.survivor_310);
    }
}

// All candidates are opened before the first is terminated. Although 310 comes first in the list,
// the refusal for 330 therefore leaves both running.
TEST_F(OlderInstances, ARefusedOpenTerminatesNothing) {
    processes.on_open([&](const platform::sim::OpenCall& call) {
        // Arming the fault from the start would make the listing skip 330, as it skips 350 above,
        // and the close would succeed with 310 alone. The hook waits for the open that asks to
        // terminate.
        if (call.pid == 330 && (call.access & platform::ProcessTerminate) != 0) {
            faults.fail_always(SimProcesses::kOpen.on("330"), platform::win_error::access_denied);
        }
    });
    auto closed = close_older_instance(processes, paths);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Could not open the older Ostrelle process: Access is denied. (0x80070005)");
    EXPECT_TRUE(processes.running(310));
    EXPECT_TRUE(processes.running(330));
}

// Unlike a refused open, a refused termination comes after earlier ones took effect: 310 has
// ended, 330 refuses, and 335 is never reached.
TEST_F(OlderInstances, ARefusedTerminationStopsAtThatProcess) {
    processes.start(335, older_install_exe);
    faults.fail_always(SimProcesses::kTerminate.on("330"), platform::win_error::access_denied);
    auto closed = close_older_instance(processes, paths);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Could not close the older Ostrelle: Access is denied. (0x80070005)");
    EXPECT_FALSE(processes.running(310));
    EXPECT_TRUE(processes.running(330));
    EXPECT_TRUE(processes.running(335));
}

// The close blocks on the manual clock, so it runs in its own thread while the test moves time
// forward without really waiting.
TEST_F(OlderInstances, EachTerminatedInstanceHasFiveSecondsToEnd) {
    struct Case {
        base::Duration exit_delay;
        bool in_time;
    };
    // An exit after 4900 ms falls inside the limit. For 5100 ms the clock stops at 4900 + 100 =
    // 5000 ms, when the limit is reached and the exit is still 100 ms away. The maximum duration
    // stands for a process that does not end.
    const Case cases[] = {{4900ms, true}, {5100ms, false}, {base::Duration::max(), false}};
    for (const Case& c : cases) {
        Faults table_faults;
        SimProcesses table{clock, table_faults, 100};
        table.start(310, older_install_exe);
        table.delay_exit(310, c.exit_delay);
        base::Result<std::size_t> closed;
        std::thread closer([&] { closed = close_older_instance(table, paths); });
        // Advancing before the closer waits would move the time from which its limit is counted;
        // it could then wait for an advance that never comes, and join() would hang.
        clock.await_waiters(1);
        clock.advance(4900ms);
        if (!c.in_time) {
            clock.advance(100ms);
        }
        // The closer writes its result from the other thread, so it may be read after the join and
        // not before.
        closer.join();
        if (c.in_time) {
            ASSERT_TRUE(closed) << closed.error().message();
            EXPECT_EQ(*closed, 1u);
        } else {
            ASSERT_FALSE(closed);
            EXPECT_EQ(closed.error().message(), "The older Ostrelle did not close in time.");
        }
    }
}

// Shares a simulated registry, empty at first, with the Run value named Ostrelle as the subject of
// the tests.
class LegacyRunEntry : public ::testing::Test {
protected:
    Faults faults;
    SimRegistry registry{faults};
    testing::FakePaths paths;

    // Reads the stored value directly, past the armed faults; the failure test depends on this to
    // see the entry while opening the key is refused.
    std::optional<RegistryValue> run_value() const {
        return registry.get(RegistryRoot::CurrentUser, run_key_path, "Ostrelle");
    }
};

// The value name is the same for both installations, so the decision rests on the command line in
// it.
TEST_F(LegacyRunEntry, RemovesOnlyAnEntryThatStartsTheOlderExecutable) {
    const std::string mine = "\"C:\\Program Files\\Ostrelle\\ostrelle.exe\" --minimized";
    struct Case {
        RegistryValue value;
        bool removed;
    };
    // Besides plain strings, expandable and multi-string values are read as text. The row with x
    // after the path and the one with an unclosed quote fall to the matcher's boundary rules, and
    // the entry must then survive.
    const Case cases[] = {
        {RegistryValue::string(std::string("\"") + older_install_exe + "\" --minimized"), true},
        {RegistryValue::string(std::string(older_install_exe) + " --minimized"), true},
        {RegistryValue::string(std::string(older_install_exe) + " --minimized", platform::RegistryType::ExpandString),
         true},
        {RegistryValue::multi_string({older_install_exe}), true},
        {RegistryValue::string(std::string(older_install_exe) + "x --minimized"), false},
        {RegistryValue::string(std::string("\"") + older_install_exe + " --minimized"), false},
        {RegistryValue::string(mine), false},
    };
    for (const Case& c : cases) {
        // Writing the value anew restores it after a row that removed it and replaces it after a
        // row that kept it.
        registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", c.value);
        auto removed = remove_legacy_run_entry(registry, paths);
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, c.removed) << *platform::registry_text(c.value);
        EXPECT_EQ(run_value().has_value(), !c.removed);
    }
}

// The result tells whether something was removed; a missing key, a missing value or an unresolved
// folder gives false and no error.
TEST_F(LegacyRunEntry, NothingToRemoveIsNoError) {
    auto removed = remove_legacy_run_entry(registry, paths);  // no Run key at all
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);

    // The older path sits under another value name here. The lookup goes by name and does not
    // search the key for matching commands.
    registry.put(RegistryRoot::CurrentUser, run_key_path, "Other", RegistryValue::string(older_install_exe));
    removed = remove_legacy_run_entry(registry, paths);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);

    paths.roaming.reset();
    registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::string(older_install_exe));
    // Opening a key would now fail, so success shows that the missing folder is noticed before the
    // registry is used.
    faults.fail_always(SimRegistry::kOpenKey, 5);
    removed = remove_legacy_run_entry(registry, paths);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
}

TEST_F(LegacyRunEntry, FailuresAreReportedWithTheSystemText) {
    struct Case {
        RegistryValue value;
        std::optional<platform::sim::FaultKey> failing;
        const char* error;
    };
    // A value that is not text, such as the number in the first row, is an error and not a
    // mismatch. The other rows fail opening, reading and deleting in turn, each with its own
    // leading text.
    const Case cases[] = {
        {RegistryValue::dword(1), std::nullopt,
         "Failed to read Ostrelle startup entry: The file type being saved or retrieved has been blocked. (os error "
         "222)"},
        {RegistryValue::string(older_install_exe), SimRegistry::kOpenKey,
         "Failed to inspect Windows startup apps: Access is denied. (os error 5)"},
        {RegistryValue::string(older_install_exe), SimRegistry::kQueryValue,
         "Failed to read Ostrelle startup entry: Access is denied. (os error 5)"},
        {RegistryValue::string(older_install_exe), SimRegistry::kDeleteValue,
         "Failed to remove the older Ostrelle startup entry: Access is denied. (os error 5)"},
    };
    for (const Case& c : cases) {
        faults.clear_all();
        registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", c.value);
        if (c.failing) faults.fail_always(c.failing->on(run_key_path), 5);
        auto removed = remove_legacy_run_entry(registry, paths);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message(), c.error);
        // Whatever step failed, the entry must still be there: an error never comes with a
        // removal.
        EXPECT_TRUE(run_value().has_value());
    }
}

}  // namespace
}  // namespace ostrelle::autostart
