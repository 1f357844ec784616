// End to end in the simulation: the program's write path into the channel, the driver's worker
// and stream, the system's audio engine and a recording application. Runs under ThreadSanitizer:
// the client, the endpoint worker and the audio engine are three threads here, as on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "driver_fixture.h"
#include "responder.h"
#include "sim/sim_audio_engine.h"

namespace lumaduct::testing {
namespace {

using namespace std::chrono_literals;
namespace cd = channel::common_data;

constexpr std::uint32_t kPeriodFrames = 480;  // the stream's period: half of its 960-frame buffer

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

std::vector<std::int16_t> ramp(std::uint32_t frames) {
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
    }
    return samples;
}

// Waits until the endpoint worker has counted `frames` of the stream: the worker runs at real-time
// priority on Windows and follows each signal at once, which the simulation's threads need not.
bool worker_counted(const Client& client, std::uint64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (core::load_u64(client.common, cd::kTotalFrames) < frames) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// How the writer and the recording engine keep pace. The engine sees new audio at each period
// boundary the writer crosses; after each chunk the writer waits until the engine has taken
// everything up to the last boundary at least `lead` frames behind it, so it is never a whole
// buffer ahead of what the engine has read: that would overwrite audio not yet recorded.
struct Pacing {
    const char* name;
    std::uint32_t chunk;
    std::uint32_t lead;
};

class RampTest : public DriverTest, public ::testing::WithParamInterface<Pacing> {
protected:
    // Writes frames [from, to) of `samples` at the pacing's pace.
    void write_paced(const Client& client, sim::SimAudioEngine& engine, std::size_t application,
                     const std::vector<std::int16_t>& samples, std::uint32_t from, std::uint32_t to) {
        const Pacing& pacing = GetParam();
        for (std::uint32_t at = from; at < to; at += pacing.chunk) {
            const std::uint32_t end = std::min(to, at + pacing.chunk);
            write_frames(io(), client, samples.data() + at, end - at);
            ASSERT_TRUE(worker_counted(client, counted_ + (end - from))) << "at frame " << end;
            const std::uint32_t behind = end > pacing.lead ? (end - pacing.lead) / kPeriodFrames * kPeriodFrames : 0;
            ASSERT_TRUE(engine.wait_captured(application, behind * 2u, ostrelle::base::steady_clock(), 10s))
                << "at frame " << end;
        }
        counted_ += to - from;
    }
    // Frames of the current stream so far, as the worker counts them.
    std::uint64_t counted_ = 0;
};

TEST_P(RampTest, ARecordingApplicationCapturesTheRampByteForByte) {
    Client client = connect(process("ostrelle"));
    Responder responder(*host, client);
    sim::SimAudioEngine engine(*host);
    std::size_t application = 0;
    ASSERT_EQ(engine.start_recording(&application), STATUS_SUCCESS);
    ASSERT_EQ(client.u32(cd::kKsState), 3u);
    ASSERT_EQ(client.u32(cd::kBufferFrames), 2 * kPeriodFrames);

    constexpr std::uint32_t kFrames = 48000 * 10;
    const std::vector<std::int16_t> samples = ramp(kFrames);
    write_paced(client, engine, application, samples, 0, kFrames);
    ASSERT_TRUE(engine.wait_captured(application, kFrames * 2u, ostrelle::base::steady_clock(), 10s));

    const std::vector<std::uint8_t> captured = engine.captured(application);
    ASSERT_EQ(captured.size(), kFrames * 2u);
    EXPECT_EQ(std::memcmp(captured.data(), samples.data(), captured.size()), 0);
    EXPECT_EQ(core::load_u64(client.common, cd::kTotalFrames), kFrames);

    engine.stop();
    EXPECT_EQ(client.common[cd::kStreamPresent], 0);
}

// A second start of the device while the client writes and the application records (a resource
// rebalance): the client keeps its channel and its pages, the recording goes on, and a recording
// that starts afterwards runs on the subdevices of the new start.
TEST_P(RampTest, ARestartKeepsTheClientAndTheRecording) {
    Client client = connect(process("ostrelle"));
    Responder responder(*host, client);
    sim::SimAudioEngine engine(*host);
    std::size_t application = 0;
    ASSERT_EQ(engine.start_recording(&application), STATUS_SUCCESS);

    constexpr std::uint32_t kFrames = 48000;
    const std::vector<std::int16_t> samples = ramp(2 * kFrames);
    write_paced(client, engine, application, samples, 0, kFrames);
    ASSERT_EQ(host->start_device(), STATUS_SUCCESS);
    EXPECT_EQ(io().present_interfaces(driver::kInterfaceGuid).size(), 1u);
    EXPECT_EQ(ioctl(*client.process, client.device, channel::IOCTL_SET_BUFFER_FRAMES, {1, 480}), STATUS_SUCCESS);
    write_paced(client, engine, application, samples, kFrames, 2 * kFrames);
    ASSERT_TRUE(engine.wait_captured(application, 4u * kFrames, ostrelle::base::steady_clock(), 10s));
    const std::vector<std::uint8_t> captured = engine.captured(application);
    ASSERT_EQ(captured.size(), 4u * kFrames);
    EXPECT_EQ(std::memcmp(captured.data(), samples.data(), captured.size()), 0);
    engine.stop();

    sim::SimAudioEngine after(*host);
    counted_ = 0;
    ASSERT_EQ(after.start_recording(&application), STATUS_SUCCESS);
    write_paced(client, after, application, samples, 0, kFrames);
    ASSERT_TRUE(after.wait_captured(application, 2u * kFrames, ostrelle::base::steady_clock(), 10s));
    EXPECT_EQ(std::memcmp(after.captured(application).data(), samples.data(), 2u * kFrames), 0);
}

INSTANTIATE_TEST_SUITE_P(Pacings, RampTest,
                         ::testing::Values(Pacing{"lock_step", kPeriodFrames, 0},
                                           Pacing{"writer_ahead", kPeriodFrames / 2, kPeriodFrames / 2},
                                           Pacing{"engine_ahead", kPeriodFrames / 4, 0}),
                         [](const ::testing::TestParamInfo<Pacing>& param) { return std::string(param.param.name); });

// The recording engine is held inside its first period's callback while the writer puts a whole
// buffer more into the stream: the position register is back where the engine last read it, so
// that buffer is lost, as it is to Windows' engine, which sees only the register; the period
// written after it is read from where the engine left off.
TEST_F(DriverTest, AWholeBufferWrittenWhileTheEngineIsBusyIsLostAsTheRegisterCannotShowALap) {
    Client client = connect(process("ostrelle"));
    Responder responder(*host, client);
    sim::SimAudioEngine engine(*host);
    std::promise<void> in_first_period;
    std::promise<void> go_on;
    std::shared_future<void> gone_on = go_on.get_future().share();
    int periods = 0;  // on the engine's thread only
    // However this test ends, the held callback is let go and the engine stopped before what the
    // callback uses goes: a failed assertion below returns early, and the engine's stop would
    // otherwise wait for ever on that callback.
    bool released = false;
    const auto release = [&] {
        if (!std::exchange(released, true)) go_on.set_value();
    };
    const std::unique_ptr<bool, std::function<void(bool*)>> stop_on_exit(&released, [&](bool*) {
        release();
        engine.stop();
    });
    std::size_t application = 0;
    ASSERT_EQ(engine.start_recording(&application,
                                     [&](std::span<const std::uint8_t>) {
                                         if (periods++ == 0) {
                                             in_first_period.set_value();
                                             gone_on.wait();
                                         }
                                     }),
              STATUS_SUCCESS);

    const std::vector<std::int16_t> samples = ramp(4 * kPeriodFrames);
    write_frames(io(), client, samples.data(), kPeriodFrames);
    in_first_period.get_future().wait();
    write_frames(io(), client, samples.data() + kPeriodFrames, 2 * kPeriodFrames);
    ASSERT_TRUE(worker_counted(client, 3 * kPeriodFrames));
    release();
    write_frames(io(), client, samples.data() + 3 * kPeriodFrames, kPeriodFrames);

    ASSERT_TRUE(engine.wait_captured(application, 2 * kPeriodFrames * 2u, ostrelle::base::steady_clock(), 10s))
        << engine.captured(application).size() << " bytes recorded";
    engine.stop();
    std::vector<std::int16_t> expected(samples.begin(), samples.begin() + kPeriodFrames);
    expected.insert(expected.end(), samples.begin() + 3 * kPeriodFrames, samples.end());
    const std::vector<std::uint8_t> captured = engine.captured(application);
    ASSERT_EQ(captured.size(), expected.size() * 2) << "the first period and the last, the lapped buffer lost";
    EXPECT_EQ(std::memcmp(captured.data(), expected.data(), captured.size()), 0);
}

}  // namespace
}  // namespace lumaduct::testing
