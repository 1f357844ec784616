#include "app/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/program_process.h"
#include "base/json.h"
#include "platform/shell/server/bridge_client.h"
#include "platform/shell/server/loopback_server.h"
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

// The whole program, ended by a termination signal once it runs: exit code 0 and nothing on its
// output from a sanitizer (in a sanitizer build, a static object destroyed under a worker thread
// is reported here on every run; elsewhere it crashes only now and then).
TEST(RunProcessTest, TerminationSignalEndsTheRunningProgramCleanly) {
    auto program = testing::start_program(OSTRELLE_TEST_PROGRAM, OSTRELLE_TEST_ORT_LIBRARY,
                                          std::filesystem::temp_directory_path());
    ASSERT_TRUE(program) << program.error().chain();
    ASSERT_TRUE(program->wait_until_ready(std::chrono::seconds(60))) << testing::read_text(program->output);
    auto code = program->terminate(std::chrono::seconds(20));
    ASSERT_TRUE(code) << code.error().chain();
    const std::string output = testing::read_text(program->output);
    EXPECT_EQ(*code, 0) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_NE(program->log().find("Application terminating; stopping audio before exit"), std::string::npos)
        << "the exit's line was not written out";
    std::error_code ec;
    std::filesystem::remove_all(program->dir, ec);
}

// The main page keeps calling and never reads the replies; then the exit, with replies queued and
// one being written. They must neither bring the process down nor cost the log its last lines.
TEST(RunProcessTest, TerminationWithAPageHoldingUnreadRepliesEndsCleanly) {
    auto program = testing::start_program(OSTRELLE_TEST_PROGRAM, OSTRELLE_TEST_ORT_LIBRARY,
                                          std::filesystem::temp_directory_path());
    ASSERT_TRUE(program) << program.error().chain();
    ASSERT_TRUE(program->wait_until_ready(std::chrono::seconds(60))) << testing::read_text(program->output);

    auto control = base::parse_json(testing::read_text(program->dir / "control.json"));
    ASSERT_TRUE(control) << control.error().message();
    const std::string main_url = control->at("windows").value("main", std::string());
    const auto token_at = main_url.find("#ow=");
    ASSERT_NE(token_at, std::string::npos) << main_url;
    const auto port = control->at("port").get<std::uint16_t>();
    testing::BridgeClient page;
    ASSERT_TRUE(page.open(port, "/bridge?ow=" + main_url.substr(token_at + 4), fmt::format("127.0.0.1:{}", port),
                          control->at("origin").get<std::string>(), 4096));

    // Replies half the size of what the program queues for one page: with the page's receive
    // buffer small, far more than the sockets hold, so a write stays in flight with replies queued
    // behind it, and not so much that the program ends the connection of a page that does not read.
    const auto call = [](int id) { return fmt::format(R"({{"id":{},"cmd":"get_devices"}})", id); };
    page.send(call(0));
    const std::size_t reply = page.receive().size();
    ASSERT_GT(reply, 0u);
    const int calls = static_cast<int>(platform::shell::server::kMaxOutbox / 2 / reply);
    for (int id = 1; id <= calls; ++id) page.send(call(id));
    // Calls are handled in order: once this one is in the log, every reply before it is queued.
    const std::string marker = "every reply is queued";
    page.send(fmt::format(R"({{"id":{},"cmd":"log_frontend_log","args":{{"window":"main","message":"{}"}}}})",
                          calls + 1, marker));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (program->log().find(marker) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the calls were never handled";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(page.unread(), 0u);

    auto code = program->terminate(std::chrono::seconds(60));
    ASSERT_TRUE(code) << code.error().chain();
    const std::string output = testing::read_text(program->output);
    EXPECT_EQ(*code, 0) << output;
    const std::string log = program->log();
    EXPECT_EQ(log.find("Page stopped reading"), std::string::npos) << "the page's connection ended before the exit";
    EXPECT_NE(log.find("Application terminating; stopping audio before exit"), std::string::npos)
        << "the exit's line was not written out";
    std::error_code ec;
    std::filesystem::remove_all(program->dir, ec);
}

}  // namespace
}  // namespace ostrelle::app
