#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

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

}  // namespace
}  // namespace ostrelle::app
