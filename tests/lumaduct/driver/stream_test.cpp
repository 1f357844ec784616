// The WaveRT stream over the client's buffer: states, buffer, position and packets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "core/bytes.h"
#include "core/wave_format.h"
#include "driver/wavert_miniport.h"
#include "driver/wavert_stream.h"
#include "driver_fixture.h"
#include "responder.h"
#include "sim/sim_audio_engine.h"

namespace lumaduct::testing {
namespace {

using namespace std::chrono_literals;
namespace cd = channel::common_data;

// Plays both sides of a capture stream: a client process that shares the common data with the
// driver, and an audio service process that opens the device, creates a pin and gets the stream
// behind it. A typical test allocates a buffer, steps the stream up to RUN, moves the client's
// write position and signals. The driver's worker then ticks, and the test compares the stream's
// counters with those published in the common data. State changes ask the client first, so most
// tests start a Responder before creating the stream. The last test drives a render stream through
// its packet interface with its own client.
class StreamTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        client = connect(process("client"));
        app = &process("audiodg", false, sim::Token::Service);
    }
    void TearDown() override {
        // The stream goes while the responder can still answer, and the responder's thread is
        // joined before the base fixture is torn down.
        release_stream();
        responder.reset();
        DriverTest::TearDown();
    }

    // A 48 kHz 16-bit mono capture stream, through a pin create as the audio engine makes it.
    NTSTATUS create_stream() { return create_stream(pcm_format(1)); }
    NTSTATUS create_stream(const std::vector<unsigned char>& data_format) {
        NTSTATUS status = io().open_device(*app, u"\\wave_c", &filter);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = io().create_pin(*app, filter, 0, data_format.data(), static_cast<ULONG>(data_format.size()), &pin);
        if (!NT_SUCCESS(status)) {
            // After a failed create there is no handle for release_stream() to close.
            pin = nullptr;
            return status;
        }
        stream = stream_of(*app, pin);
        return STATUS_SUCCESS;
    }
    // Reaches behind the COM interface to the driver's own object, for counters the interface does
    // not offer. Valid only while a stream exists.
    driver::WaveRtStream& impl() { return *capture().wave()->current_stream(); }
    // Keeps the MDL in the fixture so that release_stream() can free the buffer. With 2-byte
    // frames, 1920 bytes and a count of 2 make a buffer of 960 frames and a period of 480.
    NTSTATUS allocate(ULONG count, ULONG bytes) {
        ULONG offset = 0;
        MEMORY_CACHING_TYPE cache = MmNonCached;
        return stream->AllocateBufferWithNotification(count, bytes, &mdl, &actual, &offset, &cache);
    }
    // The stream refuses to skip a state, so RUN is reached through ACQUIRE and PAUSE. The first
    // failure is returned and leaves the stream in the state it had reached.
    NTSTATUS run_up() {
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            const NTSTATUS status = stream->SetState(s);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    // Frees the buffer while the stream still exists, then the stream, then the pin. Each pointer
    // is cleared, so a second call does nothing and a test may release early, before TearDown().
    void release_stream() {
        if (stream != nullptr) {
            if (mdl != nullptr) {
                stream->FreeBufferWithNotification(mdl);
                mdl = nullptr;
            }
            stream->Release();
            stream = nullptr;
        }
        if (pin != nullptr) {
            io().close_handle(*app, pin);
            pin = nullptr;
        }
    }
    // The client writes `frames` at its write position and signals, as the program does.
    void client_writes(std::uint32_t frames) {
        // This is zero when no buffer exists and is a divisor below, so a buffer must be allocated
        // first.
        const std::uint32_t n = client.u32(cd::kBufferFrames);
        // Wraps at the end of the buffer: 480 + 480 in a buffer of 960 gives 0.
        const std::uint32_t pos = (client.u32(cd::kClientWriteFrame) + frames) % n;
        client.set_u32(cd::kClientWriteFrame, pos);
        // The byte position must agree with the frame position; a 16-bit mono frame has 2 bytes.
        client.set_u32(cd::kClientWriteByte, pos * 2);
        ASSERT_EQ(signal(client, channel::SIGNAL_DATA_WRITTEN), STATUS_SUCCESS);
    }
    bool notified(kplat::Event* event) {
        // The wait has no time-out, and it consumes a synchronization event, so each call needs a
        // notification of its own.
        kplat::Event* events[] = {event};
        return kernel().wait_any(events, 1, nullptr) == 0;
    }
    // Waits for the notification of a tick and then for the tick to end: the worker sets the
    // events before it publishes the client's free frames, all under the endpoint lock.
    bool ticked(kplat::Event* event) {
        if (!notified(event)) {
            return false;
        }
        driver::LockGuard settled(capture().endpoint_lock);
        return true;
    }

    Client client;
    SimProcess* app = nullptr;
    // Optional, so that a test can leave the client silent or stop the answers halfway.
    std::unique_ptr<Responder> responder;
    HANDLE filter = nullptr;
    HANDLE pin = nullptr;
    IMiniportWaveRTStreamNotification* stream = nullptr;
    // Not null while there is a buffer to free. A test that frees the buffer itself must clear
    // this.
    PMDL mdl = nullptr;
    ULONG actual = 0;
};

TEST_F(StreamTest, CreationPublishesTheStreamAndItsFormat) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    EXPECT_EQ(client.common[cd::kStreamPresent], 1);
    // The published format is a WAVEFORMATEXTENSIBLE: tag 0xFFFE, the sample rate at offset 4 and
    // the channel mask at offset 20, where 0x4 is the front centre speaker of a mono stream.
    EXPECT_EQ(core::load_u16(client.common, cd::kStreamFormat), 0xFFFEu);
    EXPECT_EQ(core::load_u32(client.common, cd::kStreamFormat + 4), 48000u);
    EXPECT_EQ(core::load_u32(client.common, cd::kStreamFormat + 20), 0x4u);
    // The pin takes one stream at a time, so the same format that just succeeded is now refused.
    HANDLE second = nullptr;
    const std::vector<unsigned char> format = pcm_format(1);
    EXPECT_NE(io().create_pin(*app, filter, 0, format.data(), static_cast<ULONG>(format.size()), &second),
              STATUS_SUCCESS);
}

TEST_F(StreamTest, FormatChangesWhileAStreamExistsWaitAndAreNotPublished) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    // The request succeeds, but the new rate is kept as pending on the endpoint. The common data
    // goes on showing 48000 Hz and one channel, which the existing stream uses.
    EXPECT_EQ(ioctl(*client.process, client.device, channel::IOCTL_SET_FORMAT, {1, 44100, 16, 2, 2, 0}),
              STATUS_SUCCESS);
    EXPECT_EQ(client.u32(cd::kSampleRate), 48000u);
    EXPECT_EQ(client.u32(cd::kChannels), 1u);
    EXPECT_EQ(capture().pending_sample_rate, 44100u);
}

TEST_F(StreamTest, AFormatOtherThanTheClientsIsNoMatch) {
    // No responder is running, so the refusal has to come without an answer from the client.
    EXPECT_EQ(create_stream(pcm_format(1, 44100)), STATUS_NO_MATCH);
}

// A 48 kHz 16-bit mono format followed by an attribute list that asks for a signal-processing
// mode, as the system's audio engine sends it when it opens a stream in a given mode.
std::vector<unsigned char> format_with_mode(const core::Guid& mode) {
    std::vector<unsigned char> bytes = pcm_format(1);
    // The flag at offset 4 announces the attribute list. The size at offset 0 is left alone and
    // covers the format without the list.
    core::store_u32(bytes.data(), 4, core::KSDATAFORMAT_ATTRIBUTES);
    // The list starts at the next multiple of 8: a format of 82 bytes is padded to 88, and one of
    // 104 stays as it is.
    bytes.resize((bytes.size() + 7) & ~std::size_t{7}, 0);
    const std::size_t list = bytes.size();
    // An 8-byte list header, holding size and count, and one attribute of 40 bytes: its size, zero
    // flags, and two GUIDs of 16 bytes for the attribute's id and the mode.
    bytes.resize(list + 8 + 40, 0);
    // The list's size includes its own header, while the attribute's size below covers the
    // attribute alone.
    core::store_u32(bytes.data(), list, 8 + 40);
    core::store_u32(bytes.data(), list + 4, 1);
    core::store_u32(bytes.data(), list + 8, 40);
    core::store_guid(bytes.data(), list + 16, core::KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
    core::store_guid(bytes.data(), list + 32, mode);
    return bytes;
}

TEST_F(StreamTest, FormatsCarryingAttributesAreAccepted) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(format_with_mode(core::AUDIO_SIGNALPROCESSINGMODE_RAW)), STATUS_SUCCESS);
    EXPECT_EQ(client.common[cd::kStreamPresent], 1);
    // Differs from the stream's format in the mode alone, so SetFormat() is tested with a list as
    // well as the pin create.
    std::vector<unsigned char> plain = format_with_mode(core::AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    EXPECT_EQ(stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(plain.data())), STATUS_SUCCESS);
}

TEST_F(StreamTest, StatesMoveOneStepAtATime) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    // A new stream is in STOP, so RUN skips two states, STOP is no step at all, and 4 lies beyond
    // RUN, the last state.
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->SetState(static_cast<KSSTATE>(4)), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(client.u32(cd::kKsState), 1u);
    // Creating the stream may have asked the client too, so the exact count is checked for the
    // next step alone. No wait is needed, because the responder counts before it answers.
    const int asked = responder->answered();
    EXPECT_GE(asked, 1);
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(responder->answered(), asked + 1) << "the client is asked before every step";
}

TEST_F(StreamTest, WithoutTheClientUpwardStepsFailAndDownwardStepsReset) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // A leftover position, to show that the step down to STOP clears it.
    client.set_u32(cd::kClientWriteFrame, 77);
    // The responder's thread uses the client's device and event, so it is stopped before they are
    // disconnected.
    responder.reset();
    disconnect(client);
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // Read through the driver's own view, since the client is no longer connected.
    EXPECT_EQ(core::load_u32(adapter().channel_0.common_kernel_view, cd::kClientWriteFrame), 0u);
    EXPECT_EQ(core::load_u32(adapter().channel_0.common_kernel_view, cd::kKsState), 0u);
}

TEST_F(StreamTest, AClientThatNeverAnswersMakesTheRecordingFail) {
    sim::SimAudioEngine engine(*host);
    std::size_t application = 0;
    // Recording starts on another thread because it blocks on the manual clock, which this thread
    // has to advance.
    auto started = std::async(std::launch::async, [&] { return engine.start_recording(&application); });
    // Every question waits its full second.
    while (started.wait_for(1ms) != std::future_status::ready) {
        // Advancing with nobody waiting would be wasted: a wait that starts later counts its
        // second from the new time.
        if (clock.waiter_count() > 0) {
            clock.advance(1s);
        }
    }
    EXPECT_EQ(started.get(), STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(client.u32(cd::kKsState), 0u);
}

TEST_F(StreamTest, BufferSizesFollowTheClientsBufferAndTheNotificationCount) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    EXPECT_EQ(allocate(3, 960), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(allocate(2, 961), STATUS_INVALID_PARAMETER);
    ULONG offset = 0;
    // Starts as a value the driver has to overwrite, so that MmCached below proves it did.
    MEMORY_CACHING_TYPE cache = MmNonCached;
    // The 100 bytes asked for do not decide the size; the client's buffer does.
    ASSERT_EQ(stream->AllocateAudioBuffer(100, &mdl, &actual, &offset, &cache), STATUS_SUCCESS);
    EXPECT_EQ(actual, 960u) << "480 client frames of 2 bytes";
    EXPECT_EQ(cache, MmCached);
    EXPECT_EQ(client.u32(cd::kBufferFrames), 480u);
    PMDL again = nullptr;
    EXPECT_EQ(stream->AllocateAudioBuffer(100, &again, &actual, &offset, &cache), STATUS_UNSUCCESSFUL);
}

TEST_F(StreamTest, TicksFollowTheClientsWritesAndSignalEachPeriod) {
    responder = std::make_unique<Responder>(*host, client);
    // 960 frames of 2 bytes are the 1920 bytes allocated below, and two notifications make a
    // period of 480 frames.
    ASSERT_EQ(ioctl(*client.process, client.device, channel::IOCTL_SET_BUFFER_FRAMES, {1, 960}), STATUS_SUCCESS);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    ASSERT_EQ(allocate(2, 1920), STATUS_SUCCESS);
    // A synchronization event is reset by the wait that takes it, so the second tick cannot be
    // mistaken for the first.
    kplat::Event* event = kernel().create_event(kplat::EventKind::Synchronization, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(event), STATUS_SUCCESS);
    EXPECT_EQ(stream->RegisterNotificationEvent(event), STATUS_ALREADY_REGISTERED);
    ASSERT_EQ(run_up(), STATUS_SUCCESS);

    client_writes(480);
    ASSERT_TRUE(ticked(event));
    EXPECT_EQ(impl().frame_position(), 480u);
    EXPECT_EQ(impl().total_frames(), 480u);
    EXPECT_EQ(client.u32(cd::kStreamPosition), 480u);
    EXPECT_EQ(client.u32(cd::kClientFreeFrames), 960u);
    client_writes(480);
    ASSERT_TRUE(ticked(event));
    // 480 + 480 reaches the buffer's end and wraps to 0, while the total keeps counting to 960.
    EXPECT_EQ(impl().frame_position(), 0u);
    EXPECT_EQ(impl().total_frames(), 960u);
    EXPECT_EQ(client.u32(cd::kClientFreeFrames), 960u);

    KSAUDIO_POSITION position{};
    ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.play_offset, 0u);
    KSRTAUDIO_HWREGISTER reg{};
    ASSERT_EQ(stream->GetPositionRegister(&reg), STATUS_SUCCESS);
    // The register is the client's write position in bytes, inside the common data, so it moves
    // when the client writes and not when the worker ticks.
    EXPECT_EQ(reg.register_address,
              static_cast<unsigned char*>(adapter().channel_0.common_kernel_view) + cd::kClientWriteByte);
    EXPECT_EQ(reg.accuracy, 96u);
    EXPECT_EQ(stream->GetClockRegister(&reg), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(stream->UnregisterNotificationEvent(event), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterNotificationEvent(event), STATUS_NOT_FOUND);
    // Drops the test's own reference, after the stream has given up the event.
    event->dereference();
}

// The worker may wake once for several data signals. Here the client writes the second half of
// the buffer after the worker woke for the first and before it ticks: the tick finds the write
// position where it was, yet a whole buffer was written and a period passed.
TEST_F(StreamTest, AWholeBufferBetweenTwoTicksIsCountedAndSignalled) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    ASSERT_EQ(allocate(2, 1920), STATUS_SUCCESS);
    ASSERT_EQ(client.u32(cd::kBufferFrames), 960u);
    EXPECT_EQ(client.u32(cd::kClientFreeFrames), 960u) << "a new buffer is wholly free before any tick";
    kplat::Event* event = kernel().create_event(kplat::EventKind::Synchronization, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(event), STATUS_SUCCESS);
    ASSERT_EQ(run_up(), STATUS_SUCCESS);

    // Runs on the worker between its ticks: the first hook after it woke for the first signal,
    // the second after the tick that followed.
    struct AfterFirstTick {
        ULONGLONG total = 0;
        bool notified = false;
    };
    // Carries what the worker saw from the hook to the test's thread, which checks it there.
    std::promise<AfterFirstTick> seen;
    kplat::Event* wake = capture().wake_event;
    kernel().after_wait(wake, [&] {
        // Moves the position from 480 back to 0, where the stream last saw it. The call also
        // signals again, which gives the second hook a wake-up to run after.
        client_writes(480);
        // Looks at the event without waiting on it, so the notification is still there for
        // ticked() below.
        kernel().after_wait(wake, [&] { seen.set_value({impl().total_frames(), kernel().event_is_set(event)}); });
    });
    client_writes(480);
    const AfterFirstTick after = seen.get_future().get();
    EXPECT_EQ(after.total, 960u);
    ASSERT_TRUE(after.notified) << "a period passed";
    ASSERT_TRUE(ticked(event));
    EXPECT_EQ(impl().total_frames(), 960u) << "the second signal's frames were counted once";
    EXPECT_EQ(client.u32(cd::kClientFreeFrames), 960u);

    client_writes(480);
    ASSERT_TRUE(ticked(event));
    // 960 + 480 frames in all, which is position 480 in the second pass through the buffer.
    EXPECT_EQ(impl().total_frames(), 1440u);
    EXPECT_EQ(impl().frame_position(), 480u);
    ASSERT_EQ(stream->UnregisterNotificationEvent(event), STATUS_SUCCESS);
    event->dereference();
}

// The client writes its write position and the buffer size shown to it; a signal with hostile
// values there moves the stream's frame count by less than a buffer, counted against the stream's
// own buffer. The next honest write of half a buffer then passes a period as usual.
TEST_F(StreamTest, HostileSharedValuesMoveTheCountByLessThanABuffer) {
    struct Case {
        const char* what;
        std::uint32_t shown_buffer, write_frame;
    };
    // Taken modulo the stream's 960 frames, the positions are 254, 100, 40 and 5, all short of the
    // first period's end at 480.
    const Case cases[] = {
        {"largest buffer, position near the end", 0xFFFFFFFFu, 0xFFFFFFFEu},
        {"bigger buffer, position past the stream's", 1'000'000u, 960'100u},
        {"no buffer", 0u, 1000u},
        {"smaller buffer", 7u, 5u},
    };
    responder = std::make_unique<Responder>(*host, client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new stream, so its count starts from zero.
        ASSERT_EQ(create_stream(), STATUS_SUCCESS);
        ASSERT_EQ(allocate(2, 1920), STATUS_SUCCESS);
        kplat::Event* event = kernel().create_event(kplat::EventKind::Synchronization, false);
        ASSERT_EQ(stream->RegisterNotificationEvent(event), STATUS_SUCCESS);
        ASSERT_EQ(run_up(), STATUS_SUCCESS);

        // Written directly, because client_writes() would divide by the buffer size shown and keep
        // the position within it.
        client.set_u32(cd::kBufferFrames, c.shown_buffer);
        client.set_u32(cd::kClientWriteFrame, c.write_frame);
        ASSERT_EQ(signal(client, channel::SIGNAL_DATA_WRITTEN), STATUS_SUCCESS);
        const std::uint32_t reduced = c.write_frame % 960;
        ASSERT_LT(reduced, 480u) << "the case must not pass a period by itself";
        client.set_u32(cd::kBufferFrames, 960);
        // Half a buffer further on, past the period's end at 480. In the first case 254 becomes
        // 734, which is also the total expected, whether the worker ticks once or twice.
        client.set_u32(cd::kClientWriteFrame, (reduced + 480) % 960);
        ASSERT_EQ(signal(client, channel::SIGNAL_DATA_WRITTEN), STATUS_SUCCESS);
        ASSERT_TRUE(ticked(event));
        EXPECT_EQ(impl().total_frames(), reduced + 480u);
        EXPECT_EQ(core::load_u64(client.common, cd::kTotalFrames), reduced + 480u);

        ASSERT_EQ(stream->UnregisterNotificationEvent(event), STATUS_SUCCESS);
        event->dereference();
        // Down to STOP one state at a time, then released, because the next case could not create
        // its pin while this stream exists.
        for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
        release_stream();
    }
}

// Signals before the stream runs count nothing: the first signal in RUN counts from where the
// count last stood to the client's position, less than a buffer, however much was written before.
TEST_F(StreamTest, SignalsBeforeRunDoNotPileUp) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    ASSERT_EQ(allocate(2, 1920), STATUS_SUCCESS);
    kplat::Event* event = kernel().create_event(kplat::EventKind::Synchronization, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(event), STATUS_SUCCESS);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
        for (int i = 0; i < 5; ++i) client_writes(400);  // 2,000 frames: the position is at 80, then 160
    }
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Moves the position from 160 to 640. The count stood at 0, so 640 frames are counted and not
    // the 4,480 written in all, and the period's end at 480 is passed once.
    client_writes(480);
    ASSERT_TRUE(ticked(event));
    EXPECT_EQ(impl().total_frames(), 640u);
    EXPECT_EQ(impl().frame_position(), 640u);
    ASSERT_EQ(stream->UnregisterNotificationEvent(event), STATUS_SUCCESS);
    event->dereference();
}

// Registering a notification event allocates under a spin lock, at DISPATCH_LEVEL, where the
// system version may not be asked: it was read once, at driver entry.
TEST_F(StreamTest, TheSystemVersionIsReadOnceAtDriverEntry) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    ASSERT_EQ(allocate(2, 1920), STATUS_SUCCESS);
    kplat::Event* event = kernel().create_event(kplat::EventKind::Synchronization, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(event), STATUS_SUCCESS);
    ASSERT_EQ(run_up(), STATUS_SUCCESS);
    client_writes(480);
    ASSERT_TRUE(ticked(event));
    // By now the stream has been created, given a buffer and an event, and has ticked, and none of
    // these asked for the version again.
    EXPECT_EQ(kernel().version_queries(), 1u);
    EXPECT_EQ(stream->UnregisterNotificationEvent(event), STATUS_SUCCESS);
    event->dereference();
}

TEST_F(StreamTest, PacketCallsAfterTheBufferIsFreedAreNotReady) {
    responder = std::make_unique<Responder>(*host, client);
    ASSERT_EQ(create_stream(), STATUS_SUCCESS);
    ASSERT_EQ(allocate(2, 960), STATUS_SUCCESS);
    void* input = nullptr;
    // QueryInterface adds a reference, which the Release() at the end gives back. The interface
    // therefore stays usable after the buffer is gone.
    ASSERT_EQ(stream->QueryInterface(IID_IMiniportWaveRTInputStream, &input), STATUS_SUCCESS);
    auto* packets = static_cast<IMiniportWaveRTInputStream*>(input);
    ULONG number = 0, flags = 0;
    ULONGLONG counter = 0;
    BOOL more = TRUE;
    EXPECT_EQ(packets->GetReadPacket(&number, &flags, &counter, &more), STATUS_DEVICE_NOT_READY) << "no period yet";
    stream->FreeBufferWithNotification(mdl);
    // Keeps release_stream() from freeing the buffer a second time in TearDown().
    mdl = nullptr;
    EXPECT_EQ(client.u32(cd::kBufferFrames), 0u);
    EXPECT_EQ(packets->GetReadPacket(&number, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);
    packets->Release();
}

// The render endpoint's stream, written by the system through the packet interface.
TEST_F(DriverTest, WritePacketsMustComeInSequence) {
    Client speakers;
    speakers.process = &process("speakers client");
    // Whatever its name suggests, this path leads to the endpoint behind \wave_r: the packet
    // errors of that stream are read from this client's common data below.
    ASSERT_EQ(open_channel(*speakers.process, &speakers.device, channel::kCaptureReferencePath), STATUS_SUCCESS);
    std::uint64_t address = 0;
    ASSERT_EQ(ioctl(*speakers.process, speakers.device, channel::IOCTL_GET_COMMON_DATA, {1}, &address, 8),
              STATUS_SUCCESS);
    speakers.common = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    speakers.event = io().create_event(*speakers.process, false, false);
    ASSERT_EQ(register_event(*speakers.process, speakers.device, speakers.event), STATUS_SUCCESS);
    // The responder copies the client, so it comes after the device, the common data and the event
    // are in place.
    Responder responder(*host, speakers);

    SimProcess& engine = process("audiodg", false, sim::Token::Service);
    HANDLE filter = nullptr, pin = nullptr;
    ASSERT_EQ(io().open_device(engine, u"\\wave_r", &filter), STATUS_SUCCESS);
    // Two channels of 16 bits make 4-byte frames, so the 3840 bytes below hold 960 frames in two
    // packets of 480 frames, or 1920 bytes.
    const std::vector<unsigned char> format = pcm_format(2);
    ASSERT_EQ(io().create_pin(engine, filter, 0, format.data(), static_cast<ULONG>(format.size()), &pin),
              STATUS_SUCCESS);
    IMiniportWaveRTStreamNotification* rt = stream_of(engine, pin);
    void* output = nullptr;
    ASSERT_EQ(rt->QueryInterface(IID_IMiniportWaveRTOutputStream, &output), STATUS_SUCCESS);
    auto* packets = static_cast<IMiniportWaveRTOutputStream*>(output);

    // Not zero, so that the 0 expected once the buffer exists must have been written by the call.
    ULONG count = 7;
    EXPECT_EQ(packets->GetPacketCount(&count), STATUS_NOT_SUPPORTED) << "no notification buffer yet";
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache = MmNonCached;
    ASSERT_EQ(rt->AllocateBufferWithNotification(2, 3840, &mdl, &actual, &offset, &cache), STATUS_SUCCESS);
    EXPECT_EQ(actual, 3840u);
    ASSERT_EQ(packets->GetPacketCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    // The next packet due is 1, so 0 comes too late and 2 too early. Each refusal adds one to the
    // stream's errors and one to the endpoint's.
    EXPECT_EQ(packets->SetWritePacket(0, 0, 0), STATUS_DATA_LATE_ERROR);
    EXPECT_EQ(packets->SetWritePacket(2, 0, 0), STATUS_DATA_OVERRUN);
    EXPECT_EQ(speakers.u32(cd::kStreamPacketErrors), 2u);
    EXPECT_EQ(speakers.u32(cd::kEndpointPacketErrors), 2u);
    EXPECT_EQ(packets->SetWritePacket(1, 0x200, 1921), STATUS_INVALID_PARAMETER) << "longer than a packet";
    // Packet 1 is still the one due: neither the packets out of sequence nor the one too long used
    // up its number.
    EXPECT_EQ(packets->SetWritePacket(1, 0, 0), STATUS_SUCCESS);
    // Packet 1 fills frames 480 to 959, so the position after it is 960, which wraps to 0.
    EXPECT_EQ(speakers.u32(cd::kStreamPosition), 0u) << "packet 1 ends where packet 0 begins";

    // The packet interface holds a reference of its own. The buffer is freed while the stream
    // still exists, and the pin is closed before the filter it was created on.
    packets->Release();
    rt->FreeBufferWithNotification(mdl);
    rt->Release();
    io().close_handle(engine, pin);
    io().close_handle(engine, filter);
}

}  // namespace
}  // namespace lumaduct::testing
