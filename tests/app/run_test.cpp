#include "app/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/shell/sim/sim_desktop.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::app {
namespace {

// A context that cannot be built ends the process with 101 before any window or plug-in exists.
TEST(RunDeathTest, ContextFailureExitsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            base::ManualClock clock;
            auto machine = platform::sim::SimMachine::create(clock);
            if (!machine) std::exit(2);
            bool desktop_made = false;
            ProgramParts parts;
            parts.build_context = []() -> platform::shell::AppContext { throw std::runtime_error("no page set"); };
            parts.desktop = [&] {
                desktop_made = true;
                return std::make_shared<platform::shell::sim::SimDesktop>();
            };
            const int code = run((*machine)->platform(), {}, parts);
            std::exit(desktop_made ? 3 : code);
        },
        ::testing::ExitedWithCode(101), "creating the application context failed.*no page set");
}

// The engine's shutdown and the other worker threads are never joined, so the process ends with
// them still running: nothing static may be destroyed under them, and what was printed still shows.
TEST(RunDeathTest, EndProcessLeavesStaticObjectsToRunningThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Stands for the statics the workers use; destroying it under them ends the process with 3.
            struct Shared {
                std::string name = "engine state";
                ~Shared() {
                    std::fputs("a static object was destroyed under a running thread\n", stderr);
                    std::_Exit(3);
                }
            };
            static Shared shared;
            std::atomic<bool> started{false};
            std::thread([&started] {
                for (;;) {
                    if (shared.name.empty()) std::abort();
                    started.store(true);
                }
            }).detach();
            while (!started.load()) std::this_thread::yield();
            std::fputs("ended\n", stderr);
            end_process(7);
        },
        ::testing::ExitedWithCode(7), "ended");
}

}  // namespace
}  // namespace ostrelle::app
