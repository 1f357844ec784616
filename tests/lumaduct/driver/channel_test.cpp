// The client channel: its IOCTL table, exclusive open, the request and reply exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/bytes.h"
#include "driver_fixture.h"

namespace lumaduct::testing {
namespace {

using namespace std::chrono_literals;
namespace cd = channel::common_data;

// ---- the IOCTL table -------------------------------------------------------------------------

struct IoctlCase {
    // Shown with a failed expectation, so a broken row can be told from the others that run
    // through the same test body.
    const char* name;
    // Decides how wide a pointer the driver has to assume: the address returned for the common
    // data takes 4 bytes for a 32-bit caller and 8 for a 64-bit one.
    bool caller_32bit;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    // The length the caller claims for its output buffer. The test allocates 8 bytes more than
    // this, so a write past the claim lands in memory it can check.
    ULONG output_bytes;
    NTSTATUS status;
    // The returned length expected back. In the table it is non-zero only where the common data
    // address is delivered, and a refused call must report 0.
    ULONG information;
};

// Builds an input buffer from 32-bit words, lowest byte first, by shifting each word right by 0,
// 8, 16 and 24 bits. For example, 0x22A418 becomes 18 A4 22 00. The result is always a multiple of
// 4 bytes long, so the 3-byte row has to spell out its bytes itself.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : list) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}

class IoctlTableTest : public DriverTest, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(IoctlTableTest, AnswersWithTheStatusAndLengthOfTheTable) {
    const IoctlCase& c = GetParam();
    SimProcess& p = process("client", c.caller_32bit);
    HANDLE device = nullptr;
    ASSERT_EQ(open_channel(p, &device), STATUS_SUCCESS);
    // The 0xAB fill marks bytes nobody wrote. The 8 extra bytes keep output[information] inside
    // the vector even when the whole claimed buffer is used, as in the 64-bit row where index 8 is
    // the first byte after the address.
    std::vector<std::uint8_t> output(c.output_bytes + 8, 0xAB);
    // Starts at a value no row expects, so a call that leaves the length untouched fails the
    // comparison instead of passing as 0.
    ULONG returned = 0xFFFF;
    EXPECT_EQ(ioctl_bytes(p, device, c.code, c.input, output.data(), c.output_bytes, &returned), c.status) << c.name;
    EXPECT_EQ(returned, c.information) << c.name;
    if (c.status == STATUS_SUCCESS && c.code == channel::IOCTL_GET_COMMON_DATA) {
        // The width read follows the reported length. Reading 8 bytes for the 32-bit row would mix
        // four 0xAB filler bytes into the address.
        const std::uint64_t address =
            c.information == 4 ? core::load_u32(output.data(), 0) : core::load_u64(output.data(), 0);
        EXPECT_NE(address, 0u);
        EXPECT_EQ(output[c.information], 0xAB) << "wrote past the caller's pointer size";
        // The caller can read the block at that address: data_buffer_bytes is published there.
        EXPECT_EQ(core::load_u32(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), cd::kDataBufferBytes),
                  channel::kDataBufferBytes);
    }
}

// Lengths are counted with the leading version word. The short format row carries 5 words where
// SetFormatTest sends 6, and {1, 4} is 8 bytes, which leaves only 4 for a 64-bit handle, while {1,
// 0x7770, 0} is long enough to get as far as the handle lookup. The two 4-byte common data rows
// differ only in the caller's pointer size, and that alone turns a refusal into a success.
INSTANTIATE_TEST_SUITE_P(
    Channel, IoctlTableTest,
    ::testing::Values(
        IoctlCase{"input under 4 bytes", false, channel::IOCTL_SIGNAL, {1, 0, 0}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"version 2", false, channel::IOCTL_SET_BUFFER_FRAMES, words({2, 480}), 0,
                  STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"unknown code", false, 0x22A418, words({1, 0}), 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"short format", false, channel::IOCTL_SET_FORMAT, words({1, 48000, 16, 1, 2}), 0,
                  STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"short buffer frames", false, channel::IOCTL_SET_BUFFER_FRAMES, words({1}), 0,
                  STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"short signal", false, channel::IOCTL_SIGNAL, words({1}), 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"64-bit event handle in 8 bytes", false, channel::IOCTL_REGISTER_EVENT, words({1, 4}), 0,
                  STATUS_INVALID_DEVICE_REQUEST, 0},
        IoctlCase{"64-bit common data into 4 bytes", false, channel::IOCTL_GET_COMMON_DATA, words({1}), 4,
                  STATUS_BUFFER_TOO_SMALL, 0},
        IoctlCase{"64-bit common data into 8 bytes", false, channel::IOCTL_GET_COMMON_DATA, words({1}), 8,
                  STATUS_SUCCESS, 8},
        IoctlCase{"32-bit common data into 4 bytes", true, channel::IOCTL_GET_COMMON_DATA, words({1}), 4,
                  STATUS_SUCCESS, 4},
        IoctlCase{"bad event handle", false, channel::IOCTL_REGISTER_EVENT, words({1, 0x7770, 0}), 0,
                  STATUS_INVALID_HANDLE, 0},
        IoctlCase{"buffer frames beyond the data buffer", false, channel::IOCTL_SET_BUFFER_FRAMES,
                  words({1, channel::kDataBufferBytes / 4 + 1}), 0, STATUS_INVALID_PARAMETER, 0},
        // 0x80000000 frames of 4 bytes wrap to 0 in 32 bits.
        IoctlCase{"buffer frames whose byte count wraps", false, channel::IOCTL_SET_BUFFER_FRAMES,
                  words({1, 0x80000000u}), 0, STATUS_INVALID_PARAMETER, 0},
        IoctlCase{"signal", false, channel::IOCTL_SIGNAL, words({1, 0}), 0, STATUS_SUCCESS, 0}));

TEST_F(DriverTest, EventRegistrationFromEitherPointerSizeAndOnlyOnce) {
    for (const bool is_32bit : {false, true}) {
        SimProcess& p = process(is_32bit ? "client32" : "client64", is_32bit);
        HANDLE device = nullptr;
        ASSERT_EQ(open_channel(p, &device), STATUS_SUCCESS);
        HANDLE event = io().create_event(p, false, false);
        // The same call is repeated on the next line with the same event. Even an identical
        // registration is refused while one is in place.
        EXPECT_EQ(register_event(p, device, event), STATUS_SUCCESS);
        EXPECT_EQ(register_event(p, device, event), STATUS_ALREADY_REGISTERED);
        HANDLE not_an_event = nullptr;
        // A device handle is a valid handle of the wrong type, which separates this answer from
        // STATUS_INVALID_HANDLE. It comes from a second channel, where nothing is registered yet,
        // so STATUS_ALREADY_REGISTERED cannot hide the type check.
        ASSERT_EQ(open_channel(p, &not_an_event, channel::kCaptureReferencePath), STATUS_SUCCESS);
        EXPECT_EQ(register_event(p, not_an_event, not_an_event), STATUS_OBJECT_TYPE_MISMATCH);
        // Ending the process gives up both channels. Without this the 32-bit pass would find them
        // still held and its opens would fail.
        io().terminate_process(p);
    }
}

// ---- format and buffer size --------------------------------------------------------------------

struct FormatCase {
    // In the order the words follow the version in the IOCTL input. The container is counted in
    // bytes, while the sample size is in bits.
    std::uint32_t rate, bits, channels, container, mask;
    NTSTATUS status;
    // The mask expected in the common data after an accepted format. It differs from the one sent
    // only when that was 0: the driver then fills in one with a bit per channel, such as 3 for two
    // channels or 0x63F, which has eight bits set, for eight.
    std::uint32_t stored_mask;
};

class SetFormatTest : public DriverTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SetFormatTest, AppliesOnlyFormatsWithinTheLimits) {
    const FormatCase& f = GetParam();
    SimProcess& p = process("client");
    Client c;
    c.process = &p;
    ASSERT_EQ(open_channel(p, &c.device), STATUS_SUCCESS);
    std::uint64_t address = 0;
    // Fetches the block by hand instead of using connect(), which leaves a 48000 Hz format behind.
    // The channel has to start without a format for the refused rows to prove anything.
    ASSERT_EQ(ioctl(p, c.device, channel::IOCTL_GET_COMMON_DATA, {1}, &address, 8), STATUS_SUCCESS);
    c.common = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));

    EXPECT_EQ(ioctl(p, c.device, channel::IOCTL_SET_FORMAT, {1, f.rate, f.bits, f.channels, f.container, f.mask}),
              f.status);
    if (f.status == STATUS_SUCCESS) {
        EXPECT_EQ(c.u32(cd::kSampleRate), f.rate);
        EXPECT_EQ(c.u32(cd::kBitsPerSample), f.bits);
        EXPECT_EQ(c.u32(cd::kChannels), f.channels);
        EXPECT_EQ(c.u32(cd::kContainerBytes), f.container);
        EXPECT_EQ(c.u32(cd::kChannelMask), f.stored_mask);
    } else {
        // Zero is the state before any format was accepted, so a single look at the rate shows
        // whether the refused request got through.
        EXPECT_EQ(c.u32(cd::kSampleRate), 0u) << "a refused format was published";
    }
}

// The refused rows sit just outside a limit where there is one: 7999 and 384001 Hz against the
// accepted 8000 and 384000, and 9 channels against 8. Each breaks one rule and keeps the other
// values acceptable, so a row fails for the reason it was written for. 24 bits in a 2-byte
// container is refused because the container holds only 16.
INSTANTIATE_TEST_SUITE_P(Channel, SetFormatTest,
                         ::testing::Values(FormatCase{7999, 16, 1, 2, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{384001, 16, 1, 2, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{48000, 33, 1, 4, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{48000, 16, 0, 2, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{48000, 16, 9, 2, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{48000, 16, 1, 5, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{48000, 16, 1, 2, 0x40000000, STATUS_INVALID_PARAMETER, 0},
                                           // Samples wider than their container describe no wave format at all.
                                           FormatCase{48000, 24, 1, 2, 0, STATUS_INVALID_PARAMETER, 0},
                                           FormatCase{48000, 16, 1, 2, 0x80000000u, STATUS_SUCCESS, 0x80000000u},
                                           FormatCase{44100, 16, 2, 2, 0, STATUS_SUCCESS, 3},
                                           FormatCase{8000, 8, 8, 1, 0, STATUS_SUCCESS, 0x63F},
                                           FormatCase{384000, 24, 1, 4, 0x4, STATUS_SUCCESS, 0x4}));

TEST_F(DriverTest, StartPublishesTheBufferSizeAndSetsBothRequestBits) {
    SimProcess& p = process("client");
    const Client c = connect(p);
    // Both bits are up before the driver has made any request of this client; an answered request
    // is what takes them down.
    EXPECT_EQ(c.u32(cd::kRequestFlags), 3u);
    EXPECT_EQ(c.u32(cd::kDataBufferBytes), channel::kDataBufferBytes);
    EXPECT_EQ(c.u32(cd::kClientBufferFrames), 480u);
    EXPECT_NE(c.data, nullptr);
    EXPECT_NE(static_cast<void*>(c.data), adapter().channel_0.data_kernel_view) << "user and kernel views coincide";
}

// ---- exclusive open --------------------------------------------------------------------------

TEST_F(DriverTest, OneOpenerAtATimeAndTheNextSeesWhatWasLeft) {
    SimProcess& first = process("first");
    SimProcess& second = process("second");
    Client a = connect(first);
    HANDLE other = nullptr;
    // The refusal is busy, not access denied: the second process is entitled to the channel and
    // only has to wait for the first to let go.
    EXPECT_EQ(open_channel(second, &other), STATUS_DEVICE_BUSY);

    disconnect(a);
    ASSERT_EQ(open_channel(second, &other), STATUS_SUCCESS);
    std::uint64_t address = 0;
    ASSERT_EQ(ioctl(second, other, channel::IOCTL_GET_COMMON_DATA, {1}, &address, 8), STATUS_SUCCESS);
    const auto* common = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
    // The second process has sent no format or buffer size, so these values can only be the first
    // client's. Closing a channel does not reset what was published in it.
    EXPECT_EQ(core::load_u32(common, cd::kSampleRate), 48000u);
    EXPECT_EQ(core::load_u32(common, cd::kChannels), 1u);
    EXPECT_EQ(core::load_u32(common, cd::kClientBufferFrames), 480u);
}

TEST_F(DriverTest, ReferencePathIsComparedWithItsLetterCase) {
    SimProcess& p = process("client");
    HANDLE lower = nullptr;
    EXPECT_EQ(open_channel(p, &lower, u"\\353e0825-c25e-4b27-9e46-58fabc109afe\\render"), STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE device = nullptr;
    EXPECT_EQ(open_channel(p, &device), STATUS_SUCCESS) << "the lower-case attempt took the channel";
}

TEST_F(DriverTest, OnlyTheOwningProcessMayUseTheChannel) {
    SimProcess& owner = process("owner");
    SimProcess& other = process("other");
    Client c = connect(owner);
    // The duplicate refers to the same open file, so the second process gets past the exclusive
    // open. The driver therefore has to check the calling process on each request, not just at
    // open.
    HANDLE passed = io().duplicate_handle(owner, c.device, other);
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(ioctl(other, passed, channel::IOCTL_SET_BUFFER_FRAMES, {1, 960}), STATUS_ACCESS_DENIED);
    // Still the size set by connect(), so the refused call changed nothing. The owner then sends
    // the same 960 successfully, which shows that the caller was refused and not the value.
    EXPECT_EQ(c.u32(cd::kClientBufferFrames), 480u);
    EXPECT_EQ(ioctl(owner, c.device, channel::IOCTL_SET_BUFFER_FRAMES, {1, 960}), STATUS_SUCCESS);
}

TEST_F(DriverTest, OnlySystemAdministratorsAndTheInteractiveUserMayOpen) {
    const struct {
        sim::Token token;
        NTSTATUS status;
    } cases[] = {{sim::Token::System, STATUS_SUCCESS},
                 {sim::Token::Administrator, STATUS_SUCCESS},
                 {sim::Token::InteractiveUser, STATUS_SUCCESS},
                 {sim::Token::Service, STATUS_ACCESS_DENIED},
                 {sim::Token::Network, STATUS_ACCESS_DENIED}};
    for (const auto& c : cases) {
        SimProcess& p = process("opener", false, c.token);
        HANDLE device = nullptr;
        EXPECT_EQ(open_channel(p, &device), c.status) << static_cast<int>(c.token);
        // Frees the channel for the next token. Otherwise a later case could get
        // STATUS_DEVICE_BUSY in place of the access decision under test.
        io().terminate_process(p);
    }
}

TEST_F(DriverTest, ViewsGoInTheOwnersContextEvenWhenTheFileOutlivesTheProcess) {
    SimProcess& p = process("client");
    Client c = connect(p);
    // Another component keeps the file object alive past the process's end.
    PFILE_OBJECT kept = io().reference_file(p, c.device);
    ASSERT_NE(kept, nullptr);
    // The extra reference delays the close, so the views have to be removed earlier, when the
    // process's handles go away and its address space is still current. Leaving it to the close
    // would unmap in the wrong context.
    EXPECT_EQ(io().terminate_process(p), 0u) << "user views were left for the dying address space";
    // Checked before the kept reference is dropped: the view pointer, the published client address
    // and the connected state must all be reset without waiting for the close.
    EXPECT_EQ(adapter().channel_0.data_client_view, nullptr);
    EXPECT_EQ(core::load_u64(adapter().channel_0.common_kernel_view, cd::kClientDataAddress), 0u);
    EXPECT_FALSE(adapter().channel_0.connected);
    io().dereference_file(kept);  // the close now runs in the system's context

    SimProcess& next = process("next");
    HANDLE device = nullptr;
    EXPECT_EQ(open_channel(next, &device), STATUS_SUCCESS);
}

TEST_F(DriverTest, MappingFailuresLeaveTheChannelFree) {
    SimProcess& p = process("client");
    // An open maps more than one user view. Failing the first tests the plain refusal; failing the
    // second tests that the view already mapped is taken back, which the zero view count confirms.
    for (int nth : {1, 2}) {
        kernel().fail_at(sim::Fault::MapUser, nth);
        HANDLE device = nullptr;
        EXPECT_EQ(open_channel(p, &device), STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_EQ(p.view_count(), 0u);
    }
    // No failure is armed now, so this open succeeds only if neither failed attempt kept the
    // channel claimed.
    HANDLE device = nullptr;
    EXPECT_EQ(open_channel(p, &device), STATUS_SUCCESS);
}

// ---- request and reply -------------------------------------------------------------------------

class HandshakeTest : public DriverTest {
protected:
    // Runs the driver's side on its own thread, because request_client blocks until a reply or the
    // timeout while the test thread plays the client. The endpoint lock is held for the whole
    // call. The future's destructor waits for the thread, so a test must answer the request or
    // advance the clock past the timeout before it ends.
    std::future<NTSTATUS> ask() {
        return std::async(std::launch::async, [this] {
            driver::LockGuard guard(capture().endpoint_lock);
            return driver::request_client(capture());
        });
    }
    // Waits in real time for the client's event, as a client's thread would.
    bool client_event_fires(const Client& c) {
        // The lookup hands back a reference, which keeps the event alive during the wait and has
        // to be released once afterwards.
        kplat::Event* event = io().event_of(*c.process, c.event);
        kplat::Event* events[] = {event};
        const bool fired = kernel().wait_any(events, 1, nullptr) == 0;
        event->dereference();
        return fired;
    }
};

TEST_F(HandshakeTest, WithoutARegisteredEventTheRequestFailsAtOnce) {
    SimProcess& p = process("client");
    HANDLE device = nullptr;
    ASSERT_EQ(open_channel(p, &device), STATUS_SUCCESS);
    // The call can run on the test thread here because it is expected to return without waiting.
    // The waiter count of 0 below confirms that no timed wait was left on the clock.
    driver::LockGuard guard(capture().endpoint_lock);
    EXPECT_EQ(driver::request_client(capture()), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(clock.waiter_count(), 0u);
    EXPECT_EQ(core::load_u32(adapter().channel_0.common_kernel_view, cd::kRequestFlags), 1u)
        << "bit 1 is cleared when the driver stops waiting";
}

TEST_F(HandshakeTest, AnsweredRequestClearsBothBitsAndTakesTheReply) {
    SimProcess& p = process("client");
    Client c = connect(p);
    auto result = ask();
    // Once the event has fired, the request is fully set up in the shared block, so the fields can
    // be read without racing the driver's thread.
    ASSERT_TRUE(client_event_fires(c));
    EXPECT_EQ(c.u32(cd::kRequestFlags) & channel::kRequestPending, channel::kRequestPending);
    // The driver puts a failure in the reply field before it wakes the client, so a leftover
    // success from an earlier exchange cannot be mistaken for an answer to this one.
    EXPECT_EQ(c.u32(cd::kReplyStatus), static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
    ASSERT_EQ(signal(c, 0), STATUS_SUCCESS);
    EXPECT_EQ(result.get(), STATUS_SUCCESS);
    EXPECT_EQ(c.u32(cd::kRequestFlags), 0u);
}

TEST_F(HandshakeTest, AStaleReplyIsConsumedAndAFreshOneAwaited) {
    SimProcess& p = process("client");
    Client c = connect(p);
    ASSERT_EQ(signal(c, 0), STATUS_SUCCESS);  // nobody asked
    EXPECT_EQ(c.u32(cd::kReplyStatus), 0u);
    auto result = ask();
    // Had the old reply satisfied the request, it would have finished without waiting on the
    // clock. The fresh reply then carries an error, unlike the stale 0, so the result shows which
    // of the two was used.
    clock.await_waiters(1);  // still waiting despite the old reply
    ASSERT_TRUE(client_event_fires(c));
    ASSERT_EQ(signal(c, static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES)), STATUS_SUCCESS);
    EXPECT_EQ(result.get(), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(HandshakeTest, NoReplyWithinASecondLeavesTheReplyBitSet) {
    SimProcess& p = process("client");
    Client c = connect(p);
    auto result = ask();
    // The request must be waiting before the clock moves. Time advanced earlier would not count
    // towards its timeout, and the 999 + 1 ms below would no longer land exactly on the second.
    clock.await_waiters(1);
    clock.advance(999ms);
    // A short wait in real time, apart from the simulated clock, giving the request's thread a
    // chance to finish wrongly at 999 ms.
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_EQ(result.get(), STATUS_DEVICE_NOT_READY);
    // Only the pending bit is cleared on a timeout. The other stays up to show that the client
    // still owes a reply.
    EXPECT_EQ(c.u32(cd::kRequestFlags), channel::kRequestReplyOutstanding);
}

TEST_F(HandshakeTest, OnlyErrorRepliesFail) {
    SimProcess& p = process("client");
    Client c = connect(p);
    // STATUS_BUFFER_OVERFLOW is the telling case: as a warning, 0x80000005, it is negative as an
    // NTSTATUS, so a plain sign test would reject it. Only error severity, with both top bits set
    // as in 0xC00000A3, fails the request, and that code is passed on unchanged. Accepted replies
    // all come back as STATUS_SUCCESS.
    const struct {
        std::uint32_t reply;
        NTSTATUS result;
    } cases[] = {
        {static_cast<std::uint32_t>(STATUS_PENDING), STATUS_SUCCESS},
        {static_cast<std::uint32_t>(STATUS_BUFFER_OVERFLOW), STATUS_SUCCESS},
        {static_cast<std::uint32_t>(STATUS_DEVICE_NOT_READY), STATUS_DEVICE_NOT_READY},
    };
    // All cases share one connection, so each pass also shows that the previous exchange left
    // nothing behind that would answer the next request.
    for (const auto& k : cases) {
        auto result = ask();
        ASSERT_TRUE(client_event_fires(c));
        ASSERT_EQ(signal(c, k.reply), STATUS_SUCCESS);
        EXPECT_EQ(result.get(), k.result) << std::hex << k.reply;
    }
}

// The reply the driver acts on is the one the client signalled, kept where the client cannot
// reach it: a client that rewrites the shared reply field after signalling, at the moment the
// driver's wait for the reply ends, changes nothing.
TEST_F(HandshakeTest, TheReplyCannotBeRewrittenByTheClient) {
    SimProcess& p = process("client");
    Client c = connect(p);
    auto result = ask();
    ASSERT_TRUE(client_event_fires(c));
    // Has to be installed before the signal, since the wait may end as soon as the reply arrives.
    // It writes 0, a success, so a driver that read the shared field after waking would return
    // STATUS_SUCCESS instead of the signalled failure.
    kernel().after_wait(capture().reply_event, [&] { c.set_u32(cd::kReplyStatus, 0); });
    ASSERT_EQ(signal(c, static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL)), STATUS_SUCCESS);
    EXPECT_EQ(result.get(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.u32(cd::kReplyStatus), 0u) << "the client did rewrite the field";
}

TEST_F(HandshakeTest, DataSignalOverwritesTheVisibleReplyStatusAndWakesTheWorkerOnly) {
    SimProcess& p = process("client");
    Client c = connect(p);
    ASSERT_EQ(signal(c, channel::SIGNAL_DATA_WRITTEN), STATUS_SUCCESS);
    // Data signals and replies go through the same IOCTL and show up in the same field, so the
    // field alone does not tell that a request was answered.
    EXPECT_EQ(c.u32(cd::kReplyStatus), channel::SIGNAL_DATA_WRITTEN);
    // With the reply event left unset, a data signal cannot end a wait for a reply.
    EXPECT_FALSE(kernel().event_is_set(capture().reply_event));
}

}  // namespace
}  // namespace lumaduct::testing
