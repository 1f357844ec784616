#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrelle::base {
namespace {

using namespace std::chrono_literals;

// A deadline of "never" must wait for the condition, not give up at once because the distant
// time point overflows on the way to the system's wait.
TEST(SteadyClock, WaitWithoutEndWaitsForTheCondition) {
    for (Duration far : {Duration::max(), Duration(std::chrono::hours(24 * 365 * 100))}) {
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        std::thread setter([&] {
            std::this_thread::sleep_for(20ms);
            std::lock_guard<std::mutex> g(m);
            ready = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        const bool result = steady_clock().wait_for(lock, cv, far, [&] { return ready; });
        const bool was_ready = ready;
        lock.unlock();
        setter.join();
        EXPECT_TRUE(result);
        EXPECT_TRUE(was_ready);
    }
}

}  // namespace
}  // namespace ostrelle::base
