// End to end in the simulation: the program's write path into the channel, the driver's worker
// and stream, the system's audio engine and a recording application.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "core/bytes.h"
#include "driver_fixture.h"
#include "responder.h"
#include "sim/sim_audio_engine.h"

namespace lumaduct::testing {
namespace {

using namespace std::chrono_literals;
namespace cd = channel::common_data;

// What the program does per chunk: copy at the write position, advance it, signal.
void write_frames(sim::SimIoManager& io, const Client& c, const std::int16_t* samples, std::uint32_t frames) {
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t pos = c.u32(cd::kClientWriteFrame);
        const std::uint32_t n = c.u32(cd::kBufferFrames);
        ASSERT_NE(n, 0u);
        ASSERT_LT(pos, n);
        const std::uint32_t chunk = std::min({n - pos, frames - done, std::max(1u, n / 2)});
        std::memcpy(c.data + pos * 2, samples + done, chunk * 2);
        const std::uint32_t next = (pos + chunk) % n;
        c.set_u32(cd::kClientWriteFrame, next);
        c.set_u32(cd::kClientWriteByte, next * 2);
        const std::uint32_t input[2] = {1, channel::SIGNAL_DATA_WRITTEN};
        ASSERT_EQ(
            io.device_io_control(*c.process, c.device, channel::IOCTL_SIGNAL, input, sizeof input, nullptr, 0, nullptr),
            STATUS_SUCCESS);
        done += chunk;
    }
}

class EndToEndTest : public DriverTest {};

TEST_F(EndToEndTest, ARecordingApplicationCapturesTheRampByteForByte) {
    Client client = connect(process("ostrelle"));
    Responder responder(*host, client);
    sim::SimAudioEngine engine(*host);
    std::size_t application = 0;
    ASSERT_EQ(engine.start_recording(&application), STATUS_SUCCESS);
    ASSERT_EQ(client.u32(cd::kKsState), 3u);

    constexpr std::uint32_t kFrames = 48000 * 10;
    constexpr std::uint32_t kChunk = 480;
    std::vector<std::int16_t> ramp(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        ramp[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
    }
    for (std::uint32_t at = 0; at < kFrames; at += kChunk) {
        write_frames(io(), client, ramp.data() + at, kChunk);
        // The recorder keeps up with the writer, as its real-time period would make it.
        ASSERT_TRUE(engine.wait_captured(application, (at + kChunk) * 2u, ostrelle::base::steady_clock(), 10s))
            << "at frame " << at;
    }
    const std::vector<std::uint8_t> captured = engine.captured(application);
    ASSERT_EQ(captured.size(), kFrames * 2u);
    EXPECT_EQ(std::memcmp(captured.data(), ramp.data(), captured.size()), 0);
    EXPECT_EQ(core::load_u64(client.common, cd::kTotalFrames), kFrames);

    engine.stop();
    EXPECT_EQ(client.common[cd::kStreamPresent], 0);
}

}  // namespace
}  // namespace lumaduct::testing
