// The widget over the real shell core on the simulated desktop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/shell/sim/test_shell.h"
#include "widget/widget.h"

namespace ostrelle::widget {
namespace {

using namespace std::chrono_literals;
using platform::shell::sim::TestShell;

TEST(WidgetOverTheShell, CreatedHiddenAtTheDefaultPlaceAndShownByTheController) {
    TestShell shell;
    shell.start();
    // Creation runs on the loop thread and its result is handed back, so an error can be reported
    // here.
    auto created = shell.on_loop([&] { return create_widget_window(shell.app(), config::WidgetConfig{}); });
    ASSERT_TRUE(created) << created.error();
    auto window = shell.app().window("widget");
    ASSERT_TRUE(window);
    EXPECT_FALSE(shell.windows->is_shown("widget"));
    auto position = window->outer_position();
    ASSERT_TRUE(position);
    // The same place that widget_test.cpp expects for a 1920 by 1080 monitor at the origin.
    EXPECT_EQ(*position, (platform::shell::PhysicalPosition{850, 944}));

    base::ManualClock clock;
    auto consumers = std::make_shared<state::VisualizationConsumers>(0u);
    WidgetController controller(clock, true, consumers, system_topmost_restorer());
    {
        // The scope gives the mutex back before settle(), so nothing on the loop is left waiting
        // for this thread.
        auto guard = controller.lock();
        on_stream_started(guard, shell.app());
    }
    shell.settle();
    EXPECT_TRUE(shell.windows->is_shown("widget"));
    // The bits began at 0, so equality shows that the widget's bit was set and no other.
    EXPECT_EQ(consumers->load(), state::kWidgetLevel);
}

// The forwarder holds the controller's mutex across shows and hides on its own thread while the
// event loop runs commands that wait for the same mutex: the shell must never make the forwarder
// wait for the loop.
TEST(WidgetOverTheShell, ForwarderAndLoopThreadShareTheMutexWithoutDeadlock) {
    TestShell shell;
    shell.start();
    ASSERT_TRUE(shell.on_loop([&] { return create_widget_window(shell.app(), config::WidgetConfig{}); }));
    base::ManualClock clock;
    auto consumers = std::make_shared<state::VisualizationConsumers>(0u);
    auto controller = std::make_shared<WidgetController>(clock, true, consumers, system_topmost_restorer());

    std::atomic<bool> done{false};
    std::thread forwarder([&] {
        // Starts fall on passes 0, 20, 40 and stops on 10, 30, 50, so shows keep competing with
        // the loop's commands.
        for (int pass = 0; pass < 600; ++pass) {
            auto guard = controller->lock();
            if (pass % 20 == 0) on_stream_started(guard, shell.app());
            if (pass % 20 == 10) on_stream_stopped(guard);
            tick(guard, shell.app());
        }
        done = true;
    });
    int commands = 0;
    while (!done) {
        shell.on_loop([&] {
            auto guard = controller->lock();
            // Clears a hide armed by the forwarder, so that it does not later undo this command.
            guard.record().hide_pending.reset();
            // The first command hides, the second shows, and so on.
            auto changed = (++commands % 2) ? hide_widget(guard, shell.app()) : show_widget(guard, shell.app());
            EXPECT_TRUE(changed) << changed.error();
        });
        clock.advance(1s);
    }
    forwarder.join();
    shell.settle();
    auto guard = controller->lock();
    // With the forwarder joined and the loop settled, the record, the level bit and the real
    // window must agree, whichever side acted last.
    EXPECT_EQ(guard.record().shown, (consumers->load() & state::kWidgetLevel) != 0);
    EXPECT_EQ(guard.record().shown, shell.windows->is_shown("widget"));
}

}  // namespace
}  // namespace ostrelle::widget
