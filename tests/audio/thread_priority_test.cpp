// MMCSS priority of the real-time threads on the simulated machine, with its refusals.
#include "audio/thread_priority.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::audio {
namespace {

using platform::sim::SimMachine;
using platform::sim::SimMmcss;
namespace errors = platform::sim::errors;

// The two texts differ only in their prefix, and matching a whole message keeps them apart: a
// scope or plain revert counts under the first, a capture revert under the second.
constexpr const char* kReverted = "MMCSS thread priority reverted";
constexpr const char* kCaptureReverted = "Capture callback MMCSS thread priority reverted";

// Members are built in this order, which matters: the machine needs the clock, `mmcss` refers into
// the machine, and the log capture comes last, so tests that expect an exact number of records
// count from an already built machine.
class ThreadPriorityTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<SimMachine> machine = SimMachine::create(clock).value();
    platform::Mmcss& mmcss = machine->platform().mmcss;
    logging::LogCapture capture;

    std::size_t count(logging::Level level, std::string_view message) {
        return capture.count(level, kThreadPriorityLogTarget, message);
    }
    // Registrations are counted per thread, and this asks about the calling thread. Called from
    // the test body, it says nothing about threads the test has started.
    std::size_t active_here() { return machine->mmcss().active_registrations(mmcss.current_thread_id()); }
};

// The handle is reverted on the thread that obtained it. The single record at the end also shows
// that a successful registration logs nothing by itself.
TEST_F(ThreadPriorityTest, RegistersWithProAudioAndRevertsOnTheSameThread) {
    const auto handle = set_mmcss_pro_audio(mmcss);
    ASSERT_TRUE(handle);
    const auto registrations = machine->mmcss().registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].task, u"Pro Audio");
    EXPECT_EQ(registrations[0].thread_id, mmcss.current_thread_id());

    revert_mmcss(mmcss, *handle);
    EXPECT_EQ(active_here(), 0u);
    EXPECT_EQ(count(logging::Level::Debug, kReverted), 1u);
    EXPECT_EQ(capture.records().size(), 1u);
}

// The warning carries the error of the refused call itself, whatever else the thread did after it.
TEST_F(ThreadPriorityTest, RefusedRegistrationLogsOneWarningWithTheSystemsText) {
    // `injected` is empty when the refusal comes from the service being unavailable. `error` is
    // the code whose system text the warning must carry, so it is given in every case.
    struct Case {
        const char* name;
        bool available;
        std::optional<std::uint32_t> injected;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"service stopped", false, std::nullopt, errors::kServiceNotActive},
        {"out of resources", true, errors::kNoSystemResources, errors::kNoSystemResources},
        {"access denied", true, errors::kAccessDenied, errors::kAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records pile up across cases in one fixture, so without this the second case would find
        // two instead of one.
        capture.sink().clear();
        // Set for each case, because the first one switches the service off and the later ones
        // must reach their injected fault with it on.
        machine->mmcss().set_available(c.available);
        if (c.injected) machine->faults().fail_next(SimMmcss::kSet, *c.injected);
        EXPECT_EQ(set_mmcss_pro_audio(mmcss), std::nullopt);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, logging::Level::Warn);
        EXPECT_EQ(records[0].target, kThreadPriorityLogTarget);
        EXPECT_EQ(records[0].message,
                  "Failed to set MMCSS priority (non-fatal): " + platform::describe_system_error(c.error).text());
        EXPECT_EQ(active_here(), 0u);
    }
}

// Three users on three threads give three warnings, one each. An empty registration must then make
// every later revert silent, so no debug record joins them.
TEST_F(ThreadPriorityTest, WithMmcssUnavailableEachUserWarnsOnceAndNoneRevertsLater) {
    machine->mmcss().set_available(false);
    std::optional<MmcssRegistration> capture_registration;
    // Joining before returning runs the threads one after another, so `capture_registration`,
    // captured by reference, is not touched by two threads at once.
    auto run_thread = [&](auto body) {
        std::thread t(body);
        t.join();
    };
    run_thread([&] { ProAudioScope engine(mmcss); });
    run_thread([&] { ProAudioScope dsp(mmcss); });
    run_thread([&] {
        if (auto handle = set_mmcss_pro_audio(mmcss)) {
            capture_registration = MmcssRegistration{*handle, mmcss.current_thread_id()};
        }
        // The registration was refused above, so the optional is still empty here and this call
        // has nothing to take or log.
        revert_capture_mmcss(mmcss, capture_registration);
    });
    EXPECT_EQ(capture.records().size(), 3u);
    for (const auto& record : capture.records()) EXPECT_EQ(record.level, logging::Level::Warn);
    EXPECT_EQ(count(logging::Level::Debug, kReverted), 0u);
    EXPECT_EQ(count(logging::Level::Debug, kCaptureReverted), 0u);
}

TEST_F(ThreadPriorityTest, MissingHandlesAreNotReverted) {
    // Both the null and the invalid handle value mean that there is nothing to revert, and each
    // goes through both revert paths.
    for (platform::MmcssHandle handle : {platform::kNullMmcssHandle, platform::kInvalidMmcssHandle}) {
        revert_mmcss(mmcss, handle);
        std::optional<MmcssRegistration> registration = MmcssRegistration{handle, mmcss.current_thread_id()};
        revert_capture_mmcss(mmcss, registration);
        // The optional is emptied even though its handle was unusable, so a registration is used
        // up by one call whatever it held.
        EXPECT_FALSE(registration);
    }
    std::optional<MmcssRegistration> never_registered;
    revert_capture_mmcss(mmcss, never_registered);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(ThreadPriorityTest, FailedRevertIsStillLogged) {
    const auto handle = set_mmcss_pro_audio(mmcss);
    ASSERT_TRUE(handle);
    // A second registration on the same thread, so this thread holds two, one for each revert
    // path.
    std::optional<MmcssRegistration> registration =
        MmcssRegistration{*set_mmcss_pro_audio(mmcss), mmcss.current_thread_id()};
    // The fault is armed for two calls, one for each revert below. With one, the second revert
    // would succeed and leave one active registration instead of two.
    machine->faults().fail_next(SimMmcss::kRevert, errors::kAccessDenied, 2);

    revert_mmcss(mmcss, *handle);
    revert_capture_mmcss(mmcss, registration);
    // The debug line follows the attempt, not its success: both messages appear while the system
    // still holds both registrations.
    EXPECT_EQ(count(logging::Level::Debug, kReverted), 1u);
    EXPECT_EQ(count(logging::Level::Debug, kCaptureReverted), 1u);
    EXPECT_EQ(active_here(), 2u) << "the system kept both registrations";
}

TEST_F(ThreadPriorityTest, CaptureRegistrationRevertsOnlyOnItsOwnThread) {
    std::optional<MmcssRegistration> registration;
    std::uint32_t stream_thread = 0;
    std::thread stream([&] {
        // The thread id is stored beside the handle because the later revert compares it with the
        // thread it runs on.
        registration = MmcssRegistration{*set_mmcss_pro_audio(mmcss), mmcss.current_thread_id()};
        stream_thread = mmcss.current_thread_id();
    });
    stream.join();

    // The callback state dropped on the worker thread: taken, not reverted, not logged.
    revert_capture_mmcss(mmcss, registration);
    EXPECT_FALSE(registration);
    // The optional is empty, yet the machine still counts the registration under the stream
    // thread's id, which shows that no revert was tried from the wrong thread.
    EXPECT_EQ(machine->mmcss().active_registrations(stream_thread), 1u);
    EXPECT_TRUE(capture.records().empty());

    // Dropped on the stream thread itself: reverted.
    std::thread own([&] {
        std::optional<MmcssRegistration> own_registration =
            MmcssRegistration{*set_mmcss_pro_audio(mmcss), mmcss.current_thread_id()};
        revert_capture_mmcss(mmcss, own_registration);
        EXPECT_FALSE(own_registration);
        EXPECT_EQ(machine->mmcss().active_registrations(mmcss.current_thread_id()), 0u);
    });
    own.join();
    EXPECT_EQ(count(logging::Level::Debug, kCaptureReverted), 1u);
}

// Leaving the scope must revert on both ways out: a normal return and an exception. The revert has
// to happen on the body's own thread, so the count is asked for with the id saved there.
TEST_F(ThreadPriorityTest, ScopeRevertsWhenTheThreadBodyReturnsOrUnwinds) {
    for (bool unwinds : {false, true}) {
        SCOPED_TRACE(unwinds ? "unwinds" : "returns");
        capture.sink().clear();
        std::uint32_t body_thread = 0;
        bool registered = false;
        std::thread body([&] {
            // The exception has to be caught inside the thread body, since one that escapes a
            // `std::thread` ends the process. The scope sits inside the `try`, so it is destroyed
            // before the handler runs.
            try {
                ProAudioScope scope(mmcss);
                registered = scope.registered();
                body_thread = mmcss.current_thread_id();
                if (unwinds) throw std::runtime_error("internal error");
            } catch (const std::runtime_error&) {
            }
        });
        body.join();
        EXPECT_TRUE(registered);
        EXPECT_EQ(machine->mmcss().active_registrations(body_thread), 0u);
        EXPECT_EQ(count(logging::Level::Debug, kReverted), 1u);
    }
}

}  // namespace
}  // namespace ostrelle::audio
