// The simulated machine's MMCSS, libraries, environment, folders and threads, with their injected
// failures.
#include "platform/sim/sim_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;

class SimMachineTest : public ::testing::Test {
protected:
    // Must be declared before the machine, whose initializer calls make() and uses this clock.
    base::ManualClock clock;
    std::unique_ptr<SimMachine> machine = make({});

    static SimConfig rooted(std::filesystem::path root) {
        SimConfig config;
        config.root = std::move(root);
        return config;
    }

    // Also builds the extra machines that some tests need, all on the same clock. A failure is
    // recorded and gives null, since ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<SimMachine> make(SimConfig config) {
        auto made = SimMachine::create(clock, std::move(config));
        EXPECT_TRUE(made) << made.error().chain();
        return made ? std::move(*made) : nullptr;
    }
};

TEST_F(SimMachineTest, MmcssKeepsRegistrationsPerThreadAndRevertsOnlyOnTheirThread) {
    Mmcss& mmcss = machine->platform().mmcss;
    std::uint32_t index = 0;
    const auto mine = mmcss.set_thread_characteristics(u"Pro Audio", index);
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_NE(*mine, kNullMmcssHandle);
    EXPECT_NE(index, 0u);

    // Starts as a success holding the null handle; the other thread replaces it. These three
    // variables are read only after the join.
    SystemResult<MmcssHandle> theirs = kNullMmcssHandle;
    std::uint32_t their_thread = 0;
    SystemStatus revert_of_mine_there;
    std::thread other([&] {
        std::uint32_t i = 0;
        theirs = mmcss.set_thread_characteristics(u"Pro Audio", i);
        their_thread = mmcss.current_thread_id();
        // Tries to revert the first thread's handle from the wrong thread. This must be refused as
        // an invalid handle and must leave that registration active.
        revert_of_mine_there = mmcss.revert_thread_characteristics(*mine);
    });
    other.join();

    ASSERT_TRUE(theirs);
    EXPECT_NE(*theirs, *mine);
    EXPECT_NE(their_thread, mmcss.current_thread_id());
    ASSERT_FALSE(revert_of_mine_there);
    EXPECT_EQ(revert_of_mine_there.error(), describe_system_error(errors::kInvalidHandle));
    EXPECT_EQ(machine->mmcss().active_registrations(mmcss.current_thread_id()), 1u);
    // The other thread has already ended, but its registration was never reverted and still
    // counts.
    EXPECT_EQ(machine->mmcss().active_registrations(their_thread), 1u);

    EXPECT_TRUE(mmcss.revert_thread_characteristics(*mine));
    EXPECT_FALSE(mmcss.revert_thread_characteristics(*mine)) << "a handle is reverted once";
    EXPECT_EQ(machine->mmcss().active_registrations(mmcss.current_thread_id()), 0u);
    const auto all = machine->mmcss().registrations();
    // The list is a history in the order of registration: a reverted entry stays in it and is only
    // marked inactive.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].task, u"Pro Audio");
    EXPECT_FALSE(all[0].active);
    EXPECT_TRUE(all[1].active);
}

TEST_F(SimMachineTest, MmcssRefusalsCarryTheirOwnError) {
    SimMmcss& sim = machine->mmcss();
    Mmcss& mmcss = machine->platform().mmcss;
    // Each case prepares its refusal in arrange, which runs just before the call instead of when
    // the table is built.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::u16string task;
        std::uint32_t expected_error;
    };
    // Task names must match whole: "Pro Audio Plus" is refused although it begins with a known
    // task.
    const Case cases[] = {
        {"service stopped", [&] { sim.set_available(false); }, u"Pro Audio", errors::kServiceNotActive},
        {"unknown task", [] {}, u"Pro Audio Plus", errors::kInvalidTaskName},
        {"no task", [] {}, u"", errors::kInvalidTaskName},
        {"injected", [&] { machine->faults().fail_next(SimMmcss::kSet, errors::kNoSystemResources); }, u"Pro Audio",
         errors::kNoSystemResources},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the first case's stopped service, so that each later case fails for its own
        // reason.
        sim.set_available(true);
        c.arrange();
        std::uint32_t index = 0;
        const auto refused = mmcss.set_thread_characteristics(c.task, index);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), describe_system_error(c.expected_error));
        // A refusal leaves the caller's index as it was.
        EXPECT_EQ(index, 0u);
    }
    EXPECT_TRUE(sim.registrations().empty());
}

TEST_F(SimMachineTest, InjectedRevertFailureLeavesTheRegistrationActive) {
    Mmcss& mmcss = machine->platform().mmcss;
    std::uint32_t index = 0;
    const auto handle = mmcss.set_thread_characteristics(u"Pro Audio", index);
    ASSERT_TRUE(handle);
    // The failed revert does not use up the handle. The registration still counts as active, and a
    // second try with the same handle succeeds.
    machine->faults().fail_next(SimMmcss::kRevert, errors::kAccessDenied);
    const auto refused = mmcss.revert_thread_characteristics(*handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), describe_system_error(errors::kAccessDenied));
    EXPECT_EQ(machine->mmcss().active_registrations(mmcss.current_thread_id()), 1u);
    EXPECT_TRUE(mmcss.revert_thread_characteristics(*handle));
}

TEST_F(SimMachineTest, LibrariesAreTheHostsRealSharedLibraries) {
    DynamicLibraries& libraries = machine->platform().libraries;
    // This is glibc's own file name for the maths library, so the test needs a Linux host that has
    // it.
    auto libm = libraries.open("libm.so.6");
    ASSERT_TRUE(libm) << libm.error().text();
    // The symbol comes back as a bare address, so the cast has to match the C signature of cos.
    // The address is valid only while the library stays loaded.
    auto* cosine = reinterpret_cast<double (*)(double)>((*libm)->symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ((*libm)->symbol("no_such_symbol_in_libm"), nullptr);

    // Symbol faults are keyed by the symbol's name. The failure is a null pointer, just like a
    // symbol that does not exist, and only the first lookup is hit.
    machine->faults().fail_next(SimLibraries::kSymbol.on("cos"), errors::kProcNotFound);
    EXPECT_EQ((*libm)->symbol("cos"), nullptr);
    EXPECT_NE((*libm)->symbol("cos"), nullptr);

    // A real failure, not an injected one: the code is the Windows one for a missing module, and
    // the message must name the path that was tried.
    const auto missing = machine->root() / "no-such-library.so";
    auto absent = libraries.open(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, errors::kModNotFound);
    EXPECT_NE(absent.error().message.find(missing.string()), std::string::npos) << absent.error().text();
}

TEST_F(SimMachineTest, LibraryFailuresAreInjectedPerPath) {
    DynamicLibraries& libraries = machine->platform().libraries;
    // This fault stays until it is cleared with the same path key; it does not touch the other
    // library opened below.
    machine->faults().fail_always(SimLibraries::kOpen.on("libm.so.6"), errors::kAccessDenied);
    auto refused = libraries.open("libm.so.6");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), describe_system_error(errors::kAccessDenied));
    EXPECT_TRUE(libraries.open("libc.so.6")) << "other paths load";
    machine->faults().clear(SimLibraries::kOpen.on("libm.so.6"));
    EXPECT_TRUE(libraries.open("libm.so.6"));
}

TEST_F(SimMachineTest, EnvironmentNamesIgnoreCaseAndReadsCanBeMadeToFail) {
    SimConfig config;
    // Set in upper case and read in lower case below; the lookup treats both as one name.
    config.environment = {{"ORT_DYLIB_PATH", "C:\\ort\\onnxruntime.dll"}};
    auto m = make(config);
    Environment& env = m->platform().environment;
    EXPECT_EQ(env.get("ort_dylib_path"), "C:\\ort\\onnxruntime.dll");
    EXPECT_EQ(env.get("NO_COLOR"), std::nullopt);
    // A variable set to an empty string is still set: it reads as "" and not as nullopt. Only
    // unset, here with yet another spelling, makes it absent.
    m->environment().set("No_Color", "");
    EXPECT_EQ(env.get("NO_COLOR"), "");
    m->environment().unset("no_color");
    EXPECT_EQ(env.get("NO_COLOR"), std::nullopt);

    // A failed read looks the same as a missing variable. The value itself is not lost, so the
    // next read returns it.
    m->faults().fail_next(SimEnvironment::kGet.on("ORT_DYLIB_PATH"), errors::kNotEnoughMemory);
    EXPECT_EQ(env.get("ORT_DYLIB_PATH"), std::nullopt);
    EXPECT_EQ(env.get("ORT_DYLIB_PATH"), "C:\\ort\\onnxruntime.dll");
}

TEST_F(SimMachineTest, FoldersAndTheExecutableReallyExistUnderTheRoot) {
    Paths& paths = machine->platform().paths;
    auto exe = paths.executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, machine->root() / "Program Files" / "Ostrelle" / "ostrelle.exe");
    // The executable is a real file on disk, not just a path that the machine reports.
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));

    // Paths are relative to the machine's root, so the checks hold wherever that root was created.
    const std::pair<KnownFolder, std::filesystem::path> folders[] = {
        {KnownFolder::RoamingAppData, "Users/user/AppData/Roaming"},
        {KnownFolder::LocalAppData, "Users/user/AppData/Local"},
        {KnownFolder::ProgramData, "ProgramData"},
        {KnownFolder::ProgramFiles, "Program Files"},
        {KnownFolder::Windows, "Windows"},
    };
    for (const auto& [folder, relative] : folders) {
        SCOPED_TRACE(known_folder_name(folder));
        auto path = paths.known_folder(folder);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, machine->root() / relative);
        EXPECT_TRUE(std::filesystem::is_directory(*path));
    }

    // The fault is keyed by the folder's name. Asking for RoamingAppData first must succeed and
    // must leave the fault waiting for LocalAppData.
    machine->faults().fail_next(SimPaths::kKnownFolder.on("LocalAppData"), errors::kFileNotFound);
    machine->faults().fail_next(SimPaths::kExecutable, errors::kInsufficientBuffer);
    EXPECT_TRUE(paths.known_folder(KnownFolder::RoamingAppData));
    auto local = paths.known_folder(KnownFolder::LocalAppData);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), describe_system_error(errors::kFileNotFound));
    auto exe_failed = paths.executable_path();
    ASSERT_FALSE(exe_failed);
    EXPECT_EQ(exe_failed.error(), describe_system_error(errors::kInsufficientBuffer));
}

TEST_F(SimMachineTest, ThreadStartsCanBeRefusedPerName) {
    Threads& threads = machine->platform().threads;
    // The fault names one thread, so starting "audio-dsp" in between neither fails nor uses it up.
    machine->faults().fail_next(SimThreads::kSpawn.on("audio-engine"), errors::kNotEnoughMemory);
    std::atomic<int> runs{0};
    auto refused = threads.spawn("audio-engine", [&] { ++runs; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), describe_system_error(errors::kNotEnoughMemory));

    // A plain string written by the new thread; the join below makes it ready to read here.
    std::string seen_name;
    auto other = threads.spawn("audio-dsp", [&] {
        ++runs;
        seen_name = platform::current_thread_name();
    });
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_TRUE(other->join());
    EXPECT_EQ(seen_name, "audio-dsp");
    EXPECT_EQ(runs, 1) << "the refused thread never ran";

    auto again = threads.spawn("audio-engine", [&] { ++runs; });
    ASSERT_TRUE(again) << "the failure was armed for one start";
    EXPECT_TRUE(again->join());
    EXPECT_EQ(runs, 2);
}

// Detached threads must end before their machine does; tests wait for them by name.
TEST_F(SimMachineTest, CountsTheThreadsItStartedUntilTheirBodiesReturn) {
    SimThreads& threads = machine->threads();
    std::promise<void> go;
    // The gate keeps the bodies running until the test opens it, so the counts below are exact.
    // Each body holds its own copy of the shared future.
    auto gate = go.get_future().share();
    machine->faults().fail_next(SimThreads::kSpawn.on("hotkey-hook"), errors::kNotEnoughMemory);
    EXPECT_FALSE(machine->platform().threads.spawn("hotkey-hook", [] {}));
    for (int i = 0; i < 2; ++i) {
        // The handle is dropped at the end of each pass while the gate is still closed. Dropping
        // it therefore must not wait for the body, or the loop would never finish.
        auto detached = machine->platform().threads.spawn("hotkey-hook", [gate] { gate.wait(); });
        ASSERT_TRUE(detached);
    }
    auto thrower = machine->platform().threads.spawn("hotkey-controller", [gate] {
        gate.wait();
        throw std::runtime_error("ends badly");
    });
    ASSERT_TRUE(thrower);
    EXPECT_EQ(threads.running("hotkey-hook"), 2u) << "the refused start is not counted";
    // Two hook threads and the controller.
    EXPECT_EQ(threads.running(), 3u);
    // The bodies are still held at the gate, so the wait runs out and returns false.
    EXPECT_FALSE(threads.await_ended("hotkey-hook", std::chrono::milliseconds(10)));
    go.set_value();
    EXPECT_TRUE(threads.await_ended("hotkey-hook"));
    // The exception stays inside the thread and reaches the caller as a failed join. The thread
    // still counts as ended, so the wait below finishes.
    EXPECT_FALSE(thrower->join()) << "the body threw";
    EXPECT_TRUE(threads.await_ended());
    EXPECT_EQ(threads.running(), 0u);
}

// A thread left to end on its own may still be using the machine when the test drops it: the
// machine waits for the body and for what the body held.
TEST_F(SimMachineTest, EndsOnlyAfterItsThreadsHaveLeftIt) {
    // Its destructor is slow on purpose. A machine that waited only for the body to return, and
    // not for its captures to be destroyed, would be gone before the flag is set.
    struct SlowToGo {
        explicit SlowToGo(std::atomic<bool>& g) : gone(g) {}
        SlowToGo(const SlowToGo&) = delete;
        SlowToGo& operator=(const SlowToGo&) = delete;
        std::atomic<bool>& gone;
        ~SlowToGo() {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gone = true;
        }
    };
    std::atomic<bool> returned = false;
    std::atomic<bool> gone = false;
    auto held = std::make_shared<SlowToGo>(gone);
    auto [tx, rx] = base::unbounded<int>();
    auto ends = std::make_shared<base::Receiver<int>>(std::move(rx));
    // The body uses the machine's faults by reference after its loop, so the machine must still
    // exist at that point.
    ASSERT_TRUE(machine->platform().threads.spawn("setup", [ends, held, &returned, &faults = machine->faults()] {
        // Receiving blocks while the sender lives and ends the loop once the sender is gone.
        while (ends->recv()) {
        }
        // Gives the reset below time to start while the body is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)faults.take(SimThreads::kSpawn, "setup");
        returned = true;
    }));
    // Gives up the test's own share, so the thread's captures hold the last one and the slow
    // destructor runs when they are destroyed.
    held.reset();
    { auto last = std::move(tx); }  // the thread's loop ends
    // Must not return before the body has finished and its captures are destroyed, so both flags
    // can be checked straight away.
    machine.reset();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(gone);
}

TEST_F(SimMachineTest, TemporaryRootGoesWithTheMachineAndAGivenRootStays) {
    // A copy of the path, because the machine is gone when it is checked.
    const auto temporary = machine->root();
    machine.reset();
    EXPECT_FALSE(std::filesystem::exists(temporary));

    auto holder = make({});
    // The given root lies inside the holder's temporary root, so the holder must live to the end
    // of the test and its cleanup removes the given root too.
    const auto given = holder->root() / "given";
    {
        // The inner scope destroys this machine before the file is looked for.
        auto m = make(rooted(given));
        // A stream does not create folders, so this works only because the machine has already
        // made the user's folders.
        std::ofstream(m->root() / "Users/user/AppData/Roaming/config.toml") << "kept";
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(given / "Users/user/AppData/Roaming/config.toml"));
    // A second machine on the same root must accept the existing folders and leave the file's
    // content alone.
    auto again = make(rooted(given));
    std::ifstream kept(again->root() / "Users/user/AppData/Roaming/config.toml");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
}

TEST_F(SimMachineTest, RootThatCannotBeCreatedIsAnError) {
    // A regular file stands where the root's parent folder would have to be, so the root cannot be
    // created.
    const auto file = machine->root() / "a-file";
    std::ofstream(file) << "x";
    // Calls create directly because make() would record the expected failure as a test failure.
    auto made = SimMachine::create(clock, rooted(file / "machine"));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().chain().find("cannot create"), std::string::npos) << made.error().chain();
}

}  // namespace
}  // namespace ostrelle::platform::sim
