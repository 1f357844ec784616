/*
 * Starts threads with spawn_thread and checks what the returned handle reports about their name,
 * their end and their failure. An exception that leaves the body is held back from the process: it
 * comes out as the error of join() and as an ERROR log record. A thread that can't be started
 * gives an error in place of a handle. Results written by a body are read after join(), or are
 * atomic.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "logging/log.h"

namespace ostrelle::platform {
namespace {

using base::Status;

TEST(SpawnThread, RunsTheBodyUnderItsFullName) {
    const std::string name = "audio-visualization-worker";  // longer than the system keeps on Linux
    std::string seen;
    // The body writes a plain string, which is fine because join() orders that write before the
    // read below.
    auto handle = spawn_thread(name, [&] { seen = std::string(current_thread_name()); });
    ASSERT_TRUE(handle.has_value()) << handle.error().text();
    EXPECT_EQ(handle->name(), name);
    EXPECT_TRUE(handle->join().has_value());
    EXPECT_TRUE(handle->is_finished());
    EXPECT_EQ(seen, name);
    EXPECT_FALSE(handle->join().has_value()) << "a second join has nothing to wait for";
}

struct EscapeCase {
    const char* label;
    // A plain function pointer, so a body in the table can't capture anything.
    void (*body)();
    const char* text;
};

class SpawnThreadEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(SpawnThreadEscape, ExceptionEndsTheThreadNotTheProcess) {
    // Must exist before the thread starts, or the record logged by the failing body could be
    // missed.
    logging::LogCapture capture;
    auto handle = spawn_thread("level-emitter", GetParam().body);
    ASSERT_TRUE(handle.has_value());
    const Status joined = handle->join();
    EXPECT_TRUE(handle->is_finished());
    ASSERT_FALSE(joined.has_value());
    ASSERT_NE(joined.error().cause(), nullptr);
    EXPECT_EQ(joined.error().cause()->message(), GetParam().text);

    // Kept in a local because line points into it.
    const auto records = capture.records();
    const logging::Record* line = nullptr;
    for (const auto& r : records) {
        if (r.level == logging::Level::Error && r.target == "ostrelle::base::thread") line = &r;
    }
    ASSERT_NE(line, nullptr) << "no ERROR line for the escaped exception";
    ASSERT_NE(line->find("thread"), nullptr);
    EXPECT_EQ(line->find("thread")->value, "level-emitter");
    ASSERT_NE(line->find("error"), nullptr);
    EXPECT_EQ(line->find("error")->value, GetParam().text);
}

// A type not derived from std::exception has no message to pass on, so the thrown 42 is reported
// with a fixed text. The labels become part of the test names.
INSTANTIATE_TEST_SUITE_P(Escapes, SpawnThreadEscape,
                         ::testing::Values(EscapeCase{"StdException",
                                                      [] { throw std::runtime_error("device vanished"); },
                                                      "device vanished"},
                                           EscapeCase{"OtherType", [] { throw 42; }, "unknown exception"}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(SpawnThread, IsFinishedTurnsTrueWhenTheBodyReturns) {
    std::atomic<bool> release{false};
    auto handle = spawn_thread("hotkey-controller", [&] {
        while (!release) std::this_thread::yield();
    });
    ASSERT_TRUE(handle.has_value());
    // Can't race with the end of the body, which spins until release is set.
    EXPECT_FALSE(handle->is_finished());
    release = true;
    while (!handle->is_finished()) std::this_thread::yield();
    EXPECT_TRUE(handle->join().has_value());
}

// The body uses more stack than the system's default thread stack offers on either system.
TEST(SpawnThread, HonoursTheRequestedStackSize) {
    // 12 MiB of locals against the 32 MiB of stack requested below.
    constexpr std::size_t kUse = 12u << 20;
    std::atomic<int> sum{0};
    auto handle = spawn_thread(
        "app-context",
        [&] {
            // volatile keeps the compiler from removing the array, and writing to both ends
            // touches the full span of the stack.
            volatile char big[kUse];
            big[0] = 1;
            big[kUse - 1] = 2;
            sum = big[0] + big[kUse - 1];
        },
        ThreadOptions{32u << 20});
    ASSERT_TRUE(handle.has_value()) << handle.error().text();
    EXPECT_TRUE(handle->join().has_value());
    EXPECT_EQ(sum, 3);
}

TEST(SpawnThread, ReportsAFailureToStartAsTheSystemsError) {
    std::atomic<bool> ran{false};
    auto handle = spawn_thread(
        "too-big", [&] { ran = true; }, ThreadOptions{std::size_t{1} << 46});
    // 1 << 46 bytes is 64 TiB of stack, chosen to be refused. The body must not have run when the
    // error comes back.
    ASSERT_FALSE(handle.has_value());
    EXPECT_NE(handle.error().code, 0u);
    EXPECT_FALSE(handle.error().message.empty()) << handle.error().text();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrelle::platform
