// The simulated registry and process table behave as the Windows calls they stand for and fail
// through the machine's one fault mechanism; the registry's value encoding is shared by both
// implementations.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/registry.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;

// An empty result and no result are kept apart: String with no bytes gives "", while a dword, a
// binary or a None value gives nullopt even when its bytes would read as text, as {'a', 0} does.
TEST(RegistryText, DecodesStringTypesOnly) {
    struct Case {
        RegistryValue value;
        std::optional<std::string> text;
    };
    // String bytes are read as UTF-16, low byte first, and come out as UTF-8. 3D D8 00 DE reads as
    // units D83D and DE00, which join into U+1F600, four bytes in UTF-8. A low surrogate with no
    // partner turns into U+FFFD and decoding goes on, so the 'a' after it survives. Five bytes
    // make two units and one byte left over, which is dropped.
    const Case cases[] = {
        {RegistryValue::string("Grüße"), "Grüße"},
        {RegistryValue::string("%APPDATA%", RegistryType::ExpandString), "%APPDATA%"},
        {RegistryValue::multi_string({"a", "b c"}), "a\nb c"},
        {RegistryValue::multi_string({}), ""},
        {RegistryValue{RegistryType::String, {'o', 0, 'k', 0, 0}}, "ok"},                     // odd trailing byte
        {RegistryValue{RegistryType::String, {0x3D, 0xD8, 0x00, 0xDE}}, "\xF0\x9F\x98\x80"},  // surrogate pair
        {RegistryValue{RegistryType::String, {0x00, 0xDC, 'a', 0}},
         "\xEF\xBF\xBD"
         "a"},  // lone low surrogate
        {RegistryValue{RegistryType::String, {}}, ""},
        {RegistryValue::dword(7), std::nullopt},
        {RegistryValue::binary({'a', 0}), std::nullopt},
        {RegistryValue{RegistryType::None, {'a', 0}}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry_text(c.value), c.text);
    }
    // A dword is stored low byte first, whatever the host's own byte order, so 0x01020304 begins
    // with 4.
    EXPECT_EQ(RegistryValue::dword(0x01020304).data, (std::vector<std::uint8_t>{4, 3, 2, 1}));
}

// Members are built in the order they are declared: the machine is made from the clock, and the
// three references are bound through the machine. Moving a reference above the machine would bind
// it through a pointer not yet set.
class SimSystemTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    // EXPECT_TRUE is used because ASSERT_TRUE returns without a value, which a lambda that yields
    // a pointer can't do. The error chain is read only when creation failed.
    std::unique_ptr<SimMachine> machine = [this] {
        auto made = SimMachine::create(clock);
        EXPECT_TRUE(made) << made.error().chain();
        return made ? std::move(*made) : nullptr;
    }();
    Faults& faults = machine->faults();
    SimRegistry& registry = machine->registry();
    SimProcesses& processes = machine->processes();
};

TEST_F(SimSystemTest, ThePlatformReachesTheMachinesRegistryAndProcessTable) {
    Platform& platform = machine->platform();
    auto key = platform.registry.create_key(RegistryRoot::CurrentUser, "Software\\Vendor", RegistryWrite);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->set_value("Mode", RegistryValue::dword(1)));
    // The write went through the platform's interface and the read goes straight to the simulated
    // registry, so a match shows that both reach one store. The lower-case path and name find what
    // was written in mixed case.
    EXPECT_EQ(registry.get(RegistryRoot::CurrentUser, "software\\vendor", "mode"), RegistryValue::dword(1));

    processes.start(20, "C:\\a\\app.exe");
    // Starting process 20 adds an entry to the table but doesn't change which process counts as
    // the current one.
    EXPECT_EQ(platform.processes.current_process_id(), SimProcesses::kDefaultProcessId);
    auto handle = platform.processes.open(20, ProcessQueryLimited);
    ASSERT_TRUE(handle);
    EXPECT_EQ((*handle)->image_path(), "C:\\a\\app.exe");
}

TEST_F(SimSystemTest, RegistryNamesAreCaseInsensitiveAndKeysHaveParents) {
    auto created =
        registry.create_key(RegistryRoot::CurrentUser, "Software\\Vendor\\App", RegistryRead | RegistryWrite);
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->set_value("Mode", RegistryValue::string("one")));
    ASSERT_TRUE((*created)->set_value("Other", RegistryValue::dword(2)));
    // "MODE" names the same value as "Mode", so this replaces its data and adds no third entry.
    ASSERT_TRUE((*created)->set_value("MODE", RegistryValue::string("two")));

    // Creating the deep path also created the keys above it. Each root has its own tree, so the
    // same path under LocalMachine stays absent.
    EXPECT_TRUE(registry.has_key(RegistryRoot::CurrentUser, "software\\vendor"));
    EXPECT_FALSE(registry.has_key(RegistryRoot::LocalMachine, "Software\\Vendor\\App"));
    // The trailing backslash is ignored, as is the case of the letters.
    auto opened = registry.open_key(RegistryRoot::CurrentUser, "SOFTWARE\\VENDOR\\APP\\", RegistryRead);
    ASSERT_TRUE(opened);
    EXPECT_EQ(registry_text(*(*opened)->query_value("mode")), "two");
    auto values = (*opened)->values();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0].name, "Mode");  // the first writer's spelling and place are kept
    EXPECT_EQ((*values)[1].value, RegistryValue::dword(2));

    auto missing = registry.open_key(RegistryRoot::CurrentUser, "Software\\Vendor\\Nope", RegistryRead);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    // A value missing from a key that exists gives the same code as a missing file, so callers
    // can't tell from file_not_found alone that the key was there.
    auto no_value = (*opened)->query_value("Absent");
    ASSERT_FALSE(no_value);
    EXPECT_EQ(no_value.error().code, win_error::file_not_found);
    EXPECT_EQ(no_value.error().text(), "The system cannot find the file specified. (os error 2)");
}

TEST_F(SimSystemTest, RegistryAccessRightsAndInjectedFaults) {
    // put() stores a value without a handle, so no access right is needed to prepare the test.
    registry.put(RegistryRoot::CurrentUser, "K", "V", RegistryValue::string("x"));
    auto read_only = registry.open_key(RegistryRoot::CurrentUser, "K", RegistryRead);
    ASSERT_TRUE(read_only);
    // Rights belong to the handle, not to the key: the same "K" refuses writes through one handle
    // and reads through the other. The query of "V" at the end succeeds, which also shows that the
    // refused delete removed nothing.
    EXPECT_EQ((*read_only)->set_value("V", RegistryValue::string("y")).error().code, win_error::access_denied);
    EXPECT_EQ((*read_only)->delete_value("V").error().code, win_error::access_denied);
    auto write_only = registry.open_key(RegistryRoot::CurrentUser, "K", RegistryWrite);
    ASSERT_TRUE(write_only);
    EXPECT_EQ((*write_only)->query_value("V").error().code, win_error::access_denied);

    // Subjects ignore case, like the names they stand for.
    faults.fail_always(SimRegistry::kQueryValue.on("k\\v"), 1234);
    // The handle was opened before the fault was armed and still fails, because faults are looked
    // up at the time of the call.
    auto failed = (*read_only)->query_value("V");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 1234u);
    registry.put(RegistryRoot::CurrentUser, "K", "W", RegistryValue::string("w"));
    EXPECT_TRUE((*read_only)->query_value("W"));  // the fault names one value
    // A fault from fail_always stays until it is cleared; the next query of the same value then
    // works through the same handle.
    faults.clear_all();
    EXPECT_TRUE((*read_only)->query_value("V"));
}

// A fault's subject can be left out, name a key, or name a key and value joined by a backslash.
// Three values under two keys are enough to tell these apart: "Software\A" must stop One and Two
// there but leave One under "Software\B" readable.
TEST_F(SimSystemTest, RegistryFaultsNameAnOperationAKeyOrAValue) {
    registry.put(RegistryRoot::CurrentUser, "Software\\A", "One", RegistryValue::dword(1));
    registry.put(RegistryRoot::CurrentUser, "Software\\A", "Two", RegistryValue::dword(2));
    registry.put(RegistryRoot::CurrentUser, "Software\\B", "One", RegistryValue::dword(1));
    struct Case {
        FaultTarget fault;
        bool a_one, a_two, b_one;  // which reads fail
    };
    // The last row arms a fault on writing with a path that the reads use, so it shows that a
    // fault on one operation doesn't reach another.
    const Case cases[] = {
        {SimRegistry::kQueryValue, true, true, true},
        {SimRegistry::kQueryValue.on("Software\\A"), true, true, false},
        {SimRegistry::kQueryValue.on("SOFTWARE\\a\\two"), false, true, false},
        {SimRegistry::kSetValue.on("Software\\A"), false, false, false},
    };
    // Opens a new handle for each read. A key that fails to open is reported as a test failure and
    // returns false, so it can't pass for the failed read that a row expects.
    const auto read_fails = [&](const char* path, const char* name) {
        auto key = registry.open_key(RegistryRoot::CurrentUser, path, RegistryRead);
        EXPECT_TRUE(key) << path;
        if (!key) return false;
        auto value = (*key)->query_value(name);
        if (value) return false;
        EXPECT_EQ(value.error().text(), "Access is denied. (os error 5)");
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.text());
        // fail_always outlasts its row. Without this, the first row's fault on all queries would
        // make the reads of the later rows fail too.
        faults.clear_all();
        faults.fail_always(c.fault, errors::kAccessDenied);
        EXPECT_EQ(read_fails("Software\\A", "One"), c.a_one);
        EXPECT_EQ(read_fails("Software\\A", "Two"), c.a_two);
        EXPECT_EQ(read_fails("Software\\B", "One"), c.b_one);
    }

    // A counted failure is used up; opening and creating keys fail by path.
    faults.clear_all();
    // With no count given, fail_next fails one call: the first open uses it up and the second
    // succeeds.
    faults.fail_next(SimRegistry::kOpenKey.on("Software\\A"), errors::kAccessDenied);
    EXPECT_FALSE(registry.open_key(RegistryRoot::CurrentUser, "Software\\A", RegistryRead));
    EXPECT_TRUE(registry.open_key(RegistryRoot::CurrentUser, "Software\\A", RegistryRead));
    faults.fail_next(SimRegistry::kCreateKey, errors::kAccessDenied);
    EXPECT_EQ(registry.create_key(RegistryRoot::CurrentUser, "Software\\C", RegistryWrite).error().code,
              errors::kAccessDenied);
    // The failed creation leaves no key behind.
    EXPECT_FALSE(registry.has_key(RegistryRoot::CurrentUser, "Software\\C"));
}

TEST(SimProcesses, SnapshotListsRunningProcessesInStartOrder) {
    base::ManualClock clock;
    Faults faults;
    // The last argument is the current process's id. That process is in the table from the
    // beginning, which is why the snapshot holds an entry for 10 that the test never started.
    SimProcesses processes{clock, faults, 10};
    // The ids are started out of numeric order, 30 before 20, so a table sorted by id would fail
    // the comparison below.
    processes.start(30, "C:\\b\\Second.exe");
    processes.start(20, "C:\\a\\first.exe");
    processes.start(40, "C:\\c\\gone.exe");
    processes.end(40);

    auto snapshot = processes.snapshot();
    ASSERT_TRUE(snapshot);
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    // The end of the list arrives as an error from next(), which makes entry false and stops the
    // loop. The call after the loop gets no_more_files again, so asking past the end is
    // repeatable.
    for (auto entry = (*snapshot)->first(); entry; entry = (*snapshot)->next())
        seen.emplace_back(entry->pid, entry->exe_name);
    // Entry 0 and the current process come first, then the started ones. exe_name is the last part
    // of the path with its case kept: "C:\b\Second.exe" gives "Second.exe". Process 40 has ended
    // and is left out.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::string>>{
                        {0, "[System Process]"}, {10, "ostrelle.exe"}, {30, "Second.exe"}, {20, "first.exe"}}));
    EXPECT_EQ((*snapshot)->next().error().code, win_error::no_more_files);
    EXPECT_EQ(processes.open(40, ProcessQueryLimited).error().code, win_error::invalid_parameter);
}

TEST(SimProcesses, HandlesNeedTheirRightsAndWaitOnTheClock) {
    base::ManualClock clock;
    Faults faults;
    SimProcesses processes{clock, faults, 10};
    processes.start(20, "C:\\a\\app.exe");
    // Puts two seconds of clock time between a successful terminate() and the end of the process,
    // so the test can look at the state between them.
    processes.delay_exit(20, 2s);

    auto query_only = processes.open(20, ProcessQueryLimited);
    ASSERT_TRUE(query_only);
    EXPECT_EQ((*query_only)->terminate(0).error().code, win_error::access_denied);
    // Even a poll with no time-out needs ProcessSynchronize, just as terminate() needs
    // ProcessTerminate.
    EXPECT_EQ((*query_only)->wait(0ms).error().code, win_error::access_denied);

    auto full = processes.open(20, ProcessQueryLimited | ProcessTerminate | ProcessSynchronize);
    ASSERT_TRUE(full);
    // Success means that the request was accepted. The process still counts as running and its
    // handle isn't signalled until the clock has moved on by the two seconds.
    ASSERT_TRUE((*full)->terminate(7));
    EXPECT_EQ((*full)->wait(0ms), ProcessWait::TimedOut);
    EXPECT_TRUE(processes.running(20));
    clock.advance(2s);
    EXPECT_EQ((*full)->wait(0ms), ProcessWait::Signalled);
    EXPECT_FALSE(processes.running(20));
    // The exit code given to terminate() can still be read from the table after the process has
    // ended.
    EXPECT_EQ(processes.terminated_with(20), 7u);
    EXPECT_EQ((*full)->terminate(0).error().code, win_error::access_denied);  // already ended
    // An open handle still answers for its process after the end, though opening an ended process
    // anew is refused.
    EXPECT_EQ((*full)->image_path(), "C:\\a\\app.exe");
}

TEST(SimProcesses, FaultsNameTheStepOrTheProcess) {
    base::ManualClock clock;
    Faults faults;
    SimProcesses processes{clock, faults, 10};
    processes.start(20, "C:\\a\\app.exe");
    processes.start(30, "C:\\b\\other.exe");
    // The handles get all three rights, so a refusal below can come only from an armed fault.
    constexpr std::uint32_t all = ProcessQueryLimited | ProcessTerminate | ProcessSynchronize;

    faults.fail_next(SimProcesses::kSnapshot, errors::kAccessDenied);
    EXPECT_EQ(processes.snapshot().error().text(), "Access is denied. (os error 5)");
    auto snapshot = processes.snapshot();
    ASSERT_TRUE(snapshot);
    faults.fail_next(SimProcesses::kSnapshotFirst, errors::kInvalidHandle);
    EXPECT_EQ((*snapshot)->first().error().code, errors::kInvalidHandle);
    // The index counts the next() calls of one snapshot.
    faults.fail_always(SimProcesses::kSnapshotNext.on("1"), 1234);
    // first() works again because its fault was counted. The next() calls are numbered from 0: the
    // first succeeds, the second is call 1 and fails, and the third succeeds although the fault is
    // still armed. Four entries in the table leave that third call something to return.
    ASSERT_TRUE((*snapshot)->first());
    ASSERT_TRUE((*snapshot)->next());
    const auto second = (*snapshot)->next();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, 1234u);
    EXPECT_EQ(second.error().message, "");  // no text for an unknown code
    EXPECT_TRUE((*snapshot)->next());

    // A process is named by its id in decimal text. Process 30 can still be opened while 20 is
    // refused.
    faults.fail_always(SimProcesses::kOpen.on("20"), errors::kAccessDenied);
    EXPECT_EQ(processes.open(20, all).error().code, errors::kAccessDenied);
    auto other = processes.open(30, all);
    ASSERT_TRUE(other);

    faults.fail_always(SimProcesses::kImagePath.on("30"), errors::kAccessDenied);
    EXPECT_EQ((*other)->image_path().error().code, errors::kAccessDenied);
    // Counted on purpose: the wait at the end of the test needs this fault to be used up.
    faults.fail_next(SimProcesses::kWait.on("30"), errors::kInvalidHandle);
    EXPECT_EQ((*other)->wait(0ms).error().code, errors::kInvalidHandle);
    faults.fail_always(SimProcesses::kTerminate.on("30"), errors::kAccessDenied);
    EXPECT_EQ((*other)->terminate(1).error().code, errors::kAccessDenied);
    // A failed terminate() changes nothing: the process runs on and has no exit code.
    EXPECT_TRUE(processes.running(30));
    EXPECT_EQ(processes.terminated_with(30), std::nullopt);
    // Clears one target and leaves the image path fault armed. With no exit delay set, terminate()
    // then ends the process at once, and a wait of zero finds it signalled.
    faults.clear(SimProcesses::kTerminate.on("30"));
    ASSERT_TRUE((*other)->terminate(1));
    EXPECT_EQ((*other)->wait(0ms), ProcessWait::Signalled);
}

}  // namespace
}  // namespace ostrelle::platform::sim
