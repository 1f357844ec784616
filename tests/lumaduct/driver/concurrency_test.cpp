// The stream's shared state as its threads reach it: the endpoint worker ticking on the client's
// signals while the system's audio engine calls into the stream. Meant for ThreadSanitizer, which
// reports any field they share without the lock that guards it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/wavert_miniport.h"
#include "driver/wavert_stream.h"
#include "driver_fixture.h"
#include "responder.h"

namespace lumaduct::testing {
namespace {

using namespace std::chrono_literals;
namespace cd = channel::common_data;

// The engine's first packet call switches the stream to packet mode while the worker, ticking on
// the client's writes, reads that mode. Once in packet mode the stream position is the packet's,
// at a period boundary, whatever the client's write position.
TEST_F(DriverTest, ThePacketInterfaceTakesOverWhileTheWorkerTicks) {
    Client client = connect(process("ostrelle"));
    ASSERT_EQ(ioctl(*client.process, client.device, channel::IOCTL_SET_BUFFER_FRAMES, {1, 960}), STATUS_SUCCESS);
    Responder responder(*host, client);
    SimProcess& engine = process("audiodg", false, sim::Token::Service);
    HANDLE filter = nullptr;
    HANDLE pin = nullptr;
    ASSERT_EQ(io().open_device(engine, u"\\wave_c", &filter), STATUS_SUCCESS);
    const std::vector<unsigned char> format = pcm_format(1);
    ASSERT_EQ(io().create_pin(engine, filter, 0, format.data(), static_cast<ULONG>(format.size()), &pin),
              STATUS_SUCCESS);
    driver::WaveRtStream& stream = *capture().wave()->current_stream();
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    ASSERT_EQ(stream.AllocateBufferWithNotification(2, 1920, &mdl, &actual, &offset, &cache), STATUS_SUCCESS);
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        ASSERT_EQ(stream.SetState(state), STATUS_SUCCESS);
    }

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::uint32_t position = 0;
        while (!stop.load()) {
            position = (position + 100) % 960;
            client.set_u32(cd::kClientWriteFrame, position);
            client.set_u32(cd::kClientWriteByte, position * 2);
            const std::uint32_t input[2] = {1, channel::SIGNAL_DATA_WRITTEN};
            io().device_io_control(*client.process, client.device, channel::IOCTL_SIGNAL, input, sizeof input, nullptr,
                                   0, nullptr);
        }
    });
    // No synchronisation with the worker here: its ticks in the meantime stay unordered with
    // the packet call, as on a machine where both run at once.
    std::this_thread::sleep_for(50ms);
    ULONG number = 0, flags = 0;
    ULONGLONG counter = 0;
    BOOL more = FALSE;
    stream.GetReadPacket(&number, &flags, &counter, &more);
    std::this_thread::sleep_for(20ms);
    stop = true;
    writer.join();

    EXPECT_GT(core::load_u64(client.common, cd::kTotalFrames), 0u) << "the worker never ticked";
    {
        driver::LockGuard settled(capture().endpoint_lock);
        EXPECT_EQ(client.u32(cd::kStreamPosition) % 480, 0u);
        EXPECT_NE(client.u32(cd::kStreamFlags) & channel::kStreamFlagPacketInterface, 0u);
    }
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
        stream.SetState(state);
    }
    stream.FreeBufferWithNotification(mdl);
    io().close_handle(engine, pin);
    io().close_handle(engine, filter);
}

}  // namespace
}  // namespace lumaduct::testing
