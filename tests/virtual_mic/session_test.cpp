// The virtual microphone session over a channel in memory: stream state, the combined wait,
// the connect sequence with its reconnect watcher, and a session whose watcher is gone.
#include "virtual_mic/windows/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/fake_device_io.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::virtual_mic {
namespace {

using namespace std::chrono_literals;
namespace channel = lumaduct::channel;
namespace cd = lumaduct::channel::common_data;
using Outcome = ConnectOutcome::Kind;
using testing::FakeDeviceIo;

// The members are built in the order they are declared and each needs the ones before it: the
// machine takes the clock, io takes the machine's sync, and platform takes io. Keep that order
// when adding one. Tests drive the session from both ends: they call it directly, and they plant
// errors and shared memory values in io, then read back the opens, handles and requests it
// recorded.
class SessionTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    FakeDeviceIo io{machine->platform().sync};
    platform::Platform platform = with_io(io);
    logging::LogCapture log;

    // The braces fill Platform by position, so the arguments must follow its own order, with
    // device_io ninth. The result has to refer to io itself, because tests change io after the
    // session is made and expect the session to notice.
    platform::Platform with_io(platform::DeviceIo& device_io) {
        platform::Platform p = machine->platform();
        platform::Platform copy = p;
        return platform::Platform{copy.clock,    copy.sync,      copy.mmcss,     copy.libraries, copy.environment,
                                  copy.paths,    copy.registry,  copy.processes, device_io,      copy.files,
                                  copy.threads,  copy.installer, copy.audio_devices, copy.input};
    }

    // The factory is a temporary that is gone when this returns, so the session must not depend on
    // it.
    std::unique_ptr<VirtualMicSession> session() { return DriverSessionFactory(platform).create_virtual_mic_session(); }

    // Calls connect until the watcher's answer is in.
    static MicResult<ConnectOutcome> settle(VirtualMicSession& s) {
        // The watcher works on a real thread that the manual clock does not drive, so this polls
        // with real sleeps, for at least five seconds in total. The connect call that collects the
        // watcher's answer uses it up, so callers must check the returned outcome and not ask
        // again.
        for (int i = 0; i < 5000; ++i) {
            auto outcome = s.connect();
            if (!outcome || outcome->kind != Outcome::Reconnecting) return outcome;
            std::this_thread::sleep_for(1ms);
        }
        // Giving up returns a value instead of hanging, and the caller's check on the kind then
        // fails.
        return ConnectOutcome{Outcome::Reconnecting, std::nullopt};
    }
};

TEST_F(SessionTest, ErrorsMapToTheSessionsOwn) {
    using audio::DriverClientError;
    EXPECT_EQ(map_virtual_mic_error(DriverClientError::not_installed()), VirtualMicError::not_installed());
    EXPECT_EQ(map_virtual_mic_error(DriverClientError::busy()), VirtualMicError::busy());
    // Two prefixes are stacked here: the driver error adds "Shared memory error: " to its detail,
    // and the session's error puts its own transport text before that.
    const VirtualMicError transport = map_virtual_mic_error(DriverClientError::shared_memory("Buffer frames is 0"));
    EXPECT_EQ(transport.message(), "virtual microphone transport failed: Shared memory error: Buffer frames is 0");
    EXPECT_EQ(transport.debug(), "Transport(\"Shared memory error: Buffer frames is 0\")");
    EXPECT_EQ(VirtualMicError::not_installed().message(), "virtual microphone is not installed");
    EXPECT_EQ(VirtualMicError::busy().message(), "virtual microphone is already in use by another process");
    const VirtualMicError unsupported{VirtualMicError::Kind::Unsupported, {}};
    EXPECT_EQ(unsupported.message(), "virtual microphone is unsupported on this platform");
}

TEST_F(SessionTest, WithoutAConnectionEverythingIsANoOpButWriting) {
    auto s = session();
    EXPECT_EQ(s->capture_running(), false);
    EXPECT_TRUE(s->acknowledge_driver_request());
    EXPECT_TRUE(s->reset_write_position());
    const DriverStats stats = s->read_common_data();
    EXPECT_EQ(stats.buffer_frames, 0u);
    EXPECT_FALSE(stats.connected);
    const std::int16_t frame[480] = {};
    EXPECT_EQ(s->write_samples(frame).error(), VirtualMicError::not_installed());
    // With no requests recorded, the acknowledgement above succeeded without touching the device.
    EXPECT_TRUE(io.requests.empty());
}

TEST_F(SessionTest, StreamStateFollowsRunAndStopAndKeepsItsAnswerInBetween) {
    auto s = session();
    ASSERT_EQ(s->connect()->kind, Outcome::Connected);
    EXPECT_EQ(log.count(logging::Level::Info, kLogTarget, "Windows virtual microphone connected"), 1u);
    // In this table only 3 turns the answer on and only 0 turns it off; 1, 2 and 7 keep what was
    // there. So 2 reads as true after 3 but as false after 0, and the steps have to run in this
    // order on one session.
    const std::pair<std::uint32_t, bool> steps[] = {{1, false}, {3, true}, {2, true}, {1, true}, {7, true},
                                                    {0, false}, {2, false}, {3, true}};
    for (const auto& [state, running] : steps) {
        SCOPED_TRACE(state);
        io.set_u32(cd::kKsState, state);
        EXPECT_EQ(s->capture_running(), running);
    }
    s->request_reset();
    EXPECT_EQ(s->connect()->kind, Outcome::Reconnecting);
    EXPECT_EQ(s->capture_running(), false) << "no connection while the watcher reopens";
    ASSERT_EQ(settle(*s)->kind, Outcome::Connected);
    // State 2 keeps the previous answer, and the old connection ended on true, so false here shows
    // that the answer was not carried over.
    io.set_u32(cd::kKsState, 2);
    EXPECT_EQ(s->capture_running(), false) << "a new connection starts from false";
}

TEST_F(SessionTest, TheWaitReportsTheDriverOnlyForAnAnnouncedRequest) {
    auto s = session();
    auto a = machine->platform().sync.create_event(false, false).value();
    auto b = machine->platform().sync.create_event(false, false).value();
    auto c = machine->platform().sync.create_event(false, false).value();
    const std::array<platform::Waitable*, 3> handles{a.get(), b.get(), c.get()};

    // Not connected: the three handles alone.
    ASSERT_TRUE(b->set());
    // Handles are numbered from one: b has index 1 in the array and is reported as 2. The wait
    // uses up the signal, which is why the next one finds nothing.
    EXPECT_EQ(s->wait_for_driver(handles, 0), 2u);
    EXPECT_EQ(s->wait_for_driver(handles, 0), kWaitNothing);

    ASSERT_EQ(s->connect()->kind, Outcome::Connected);
    // The event belongs to the connection, so it can only be fetched after connect.
    platform::Event& driver = *io.last_event->event;
    ASSERT_TRUE(driver.set());
    // This wait uses up the driver's signal although it reports nothing, so the event is set again
    // below.
    EXPECT_EQ(s->wait_for_driver(handles, 0), kWaitNothing) << "event without request bit";
    io.set_u32(cd::kRequestFlags, channel::kRequestPending);
    ASSERT_TRUE(driver.set());
    ASSERT_TRUE(c->set());
    // The driver's event and c are both signalled. The driver is reported first, and c is left for
    // the next wait.
    EXPECT_EQ(s->wait_for_driver(handles, 0), kDriverRequest);
    EXPECT_EQ(s->wait_for_driver(handles, 0), 3u) << "the caller's handle stays signalled";
    EXPECT_EQ(s->wait_for_driver(handles, 0), kWaitNothing);

    ASSERT_TRUE(s->acknowledge_driver_request());
    ASSERT_EQ(io.requests.back().code, channel::IOCTL_SIGNAL);
    EXPECT_EQ(io.requests.back().input, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    io.control_errors[channel::IOCTL_SIGNAL] = 6;
    EXPECT_EQ(s->acknowledge_driver_request().error().kind, VirtualMicError::Kind::Transport);
}

TEST_F(SessionTest, ResetWritePositionAndStatistics) {
    auto s = session();
    ASSERT_EQ(s->connect()->kind, Outcome::Connected);
    // Each field gets its own value so that a swapped offset shows up. The byte position is the
    // frame position times two, for 16-bit samples: 300 frames are 600 bytes.
    io.set_u32(cd::kClientWriteFrame, 300);
    io.set_u32(cd::kClientWriteByte, 600);
    io.set_u32(cd::kBufferFrames, 960);
    io.set_u32(cd::kClientFreeFrames, 480);
    io.set_u32(88, 7);
    // The total is a 64-bit count stored low word first: 5 and 1 read back as 4294967301.
    io.set_u32(cd::kTotalFrames, 5);
    io.set_u32(cd::kTotalFrames + 4, 1);
    io.common()[cd::kConnected] = 1;
    const DriverStats stats = s->read_common_data();
    EXPECT_EQ(stats.buffer_frames, 960u);
    EXPECT_EQ(stats.client_free_frames, 480u);
    EXPECT_EQ(stats.client_write_frame, 300u);
    EXPECT_EQ(stats.reserved_word, 7u);
    EXPECT_EQ(stats.total_frames, (std::uint64_t{1} << 32) | 5u);
    EXPECT_TRUE(stats.connected);
    // The statistics are read before this because it clears the write position they report.
    ASSERT_TRUE(s->reset_write_position());
    EXPECT_EQ(io.u32(cd::kClientWriteFrame), 0u);
    EXPECT_EQ(io.u32(cd::kClientWriteByte), 0u);
}

TEST_F(SessionTest, ConnectSequence) {
    auto s = session();
    io.open_error = platform::kErrorBusy;
    EXPECT_EQ(s->connect().error(), VirtualMicError::busy()) << "the first connection is opened directly";
    io.open_error.reset();
    io.lookup_error = platform::InterfaceLookupError{platform::InterfaceLookupError::Step::NoInterface, {259, ""}};
    EXPECT_EQ(s->connect().error(), VirtualMicError::not_installed());
    io.lookup_error.reset();
    ASSERT_EQ(s->connect()->kind, Outcome::Connected);
    EXPECT_EQ(s->connect()->kind, Outcome::AlreadyConnected);
    EXPECT_EQ(s->connect()->kind, Outcome::AlreadyConnected);
    // The busy attempt and the successful one make two opens; the failed lookup never got as far
    // as opening.
    EXPECT_EQ(io.opens, 2) << "no device access while connected";

    // A failing watcher: reported once, then a new attempt through the watcher.
    io.open_error = 5;
    // The open error is planted before the reset so that the watcher's attempt is sure to meet it.
    s->request_reset();
    const std::int16_t frame[480] = {};
    ASSERT_EQ(s->connect()->kind, Outcome::Reconnecting);
    EXPECT_EQ(s->write_samples(frame).error(), VirtualMicError::not_installed());
    auto failed = settle(*s);
    // A failed reopening is an outcome that carries the error, not an error result as on the first
    // connection.
    ASSERT_EQ(failed->kind, Outcome::ReconnectFailed);
    EXPECT_EQ(failed->error->kind, VirtualMicError::Kind::Transport);
    EXPECT_EQ(log.count(logging::Level::Warn, kLogTarget, "Windows virtual microphone reconnect failed"), 1u);
    io.open_error.reset();
    EXPECT_EQ(s->connect()->kind, Outcome::Reconnecting) << "after the watcher was used, it opens";
    EXPECT_EQ(settle(*s)->kind, Outcome::Connected);
    EXPECT_EQ(io.open_handles, 1);

    // A reset asked for while a reopening is under way: that connection is adopted, then handed back.
    s->request_reset();
    ASSERT_EQ(s->connect()->kind, Outcome::Reconnecting);
    s->request_reset();
    EXPECT_EQ(settle(*s)->kind, Outcome::Connected);
    EXPECT_EQ(s->connect()->kind, Outcome::Reconnecting);
    EXPECT_EQ(settle(*s)->kind, Outcome::Connected);
    EXPECT_EQ(io.open_handles, 1);
    // This is the smart pointer's reset, which destroys the session, not request_reset.
    s.reset();
    EXPECT_EQ(io.open_handles, 0) << "releasing the session closes its connection";
}

TEST_F(SessionTest, WithoutAWatcherAResetReopensOnTheCallersThread) {
    {
        // The fault has to be planted before the session exists, as it hits the next thread the
        // machine is asked for.
        machine->faults().fail_next(platform::sim::SimThreads::kSpawn, 8);  // the watcher is the only thread
        auto s = session();
        ASSERT_EQ(s->connect()->kind, Outcome::Connected);
        s->request_reset();
        const int opens = io.opens;
        EXPECT_EQ(s->connect()->kind, Outcome::Connected);
        EXPECT_EQ(io.opens, opens + 1);
        EXPECT_EQ(io.open_handles, 1) << "the old connection was closed first";
        // The fault covers one spawn only. Connected again, and not Reconnecting, shows that the
        // session stays with the caller's thread.
        s->request_reset();
        EXPECT_EQ(s->connect()->kind, Outcome::Connected);
    }
}

}  // namespace
}  // namespace ostrelle::virtual_mic
