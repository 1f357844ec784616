// The capture callback on blocks it is handed directly: conversions and mix-down, pieces, the
// ring's limits, the wake, resampled chunks and the pending buffer, MMCSS, and that it neither
// allocates nor locks.
#include "audio/capture_callback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "base/channel.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"

namespace ostrelle::audio {
namespace {

using platform::SampleFormat;

// The block holds a pointer into the vector and copies nothing, so the vector must live until
// on_block returns; a temporary written inside the call does. The count is of samples over all
// channels, not of frames.
template <class T>
platform::InputBlock block(const std::vector<T>& samples, SampleFormat format, std::uint16_t channels) {
    return platform::InputBlock{reinterpret_cast<const std::byte*>(samples.data()), samples.size(), format, channels};
}

// Gives each test a callback state to call directly, with the consumer end of its ring and its
// wake in the test's hands. No stream or worker is running, so whatever is in the ring came from
// the blocks passed in.
class CaptureCallbackTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    // Starts at 5, the number make gives to each state. A test that stores another value makes the
    // state stale.
    std::shared_ptr<std::atomic<std::uint64_t>> requested = std::make_shared<std::atomic<std::uint64_t>>(5);
    std::shared_ptr<platform::Doorbell> wake = std::make_shared<platform::Doorbell>();
    base::SampleConsumer ring;
    logging::LogCapture log;

    // Replaces the fixture's ring consumer, so drain then sees only the newest state's output;
    // drain an earlier state before making the next.
    std::unique_ptr<CaptureCallbackState> make(std::uint16_t channels, SampleFormat format, std::uint32_t rate = 48000,
                                               std::size_t ring_capacity = base::kSampleRingCapacity) {
        auto ends = base::make_sample_ring(ring_capacity);
        ring = std::move(ends.consumer);
        return std::make_unique<CaptureCallbackState>(5, requested, machine->platform().mmcss, channels, format,
                                                      create_resampler(rate).value(), std::move(ends.producer),
                                                      wake);
    }

    // Takes everything now in the ring and leaves it empty, which several tests rely on before
    // sending the next block.
    std::vector<std::int16_t> drain() {
        std::vector<std::int16_t> out(ring.available());
        ring.pop(out);
        return out;
    }
    // Asking also consumes the wake: a second call returns false until the callback rings again.
    bool woken() { return wake->try_take(); }
};

// Mix-down averages the channels of a frame, then scales and clamps to 16 bits. The range is
// uneven: 1.0 gives 32767 while -1.0 gives -32768. A NaN turns only its own frame into 0, and the
// next frame of two 0.25 samples still gives 8192. Three samples on two channels make one frame,
// and the odd one is dropped.
TEST_F(CaptureCallbackTest, MixDownAndConversionTables) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint16_t channels;
        std::vector<std::int16_t> expected;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"opposite halves", {0.5f, -0.5f}, 2, {0}},
        {"full scale", {1.0f, 1.0f}, 2, {32767}},
        {"negative full scale", {-1.0f, -1.0f}, 2, {-32768}},
        {"half: 16383.5 rounds away from zero", {0.5f, 0.5f}, 2, {16384}},
        {"negative half", {-0.5f, -0.5f}, 2, {-16384}},
        {"beyond full scale", {1.5f, -2.0f}, 1, {32767, -32768}},
        {"a NaN on any channel", {0.25f, nan, 0.25f, 0.25f}, 2, {0, 8192}},
        {"infinite", {INFINITY}, 1, {0}},
        {"trailing partial frame", {0.5f, 0.5f, 0.9f}, 2, {16384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state and ring for each case keep samples of one case out of the next.
        auto state = make(c.channels, SampleFormat::F32);
        state->on_block(block(c.samples, SampleFormat::F32, c.channels));
        EXPECT_EQ(drain(), c.expected);
    }
    // 16-bit integers come back unchanged through a mono device; unsigned ones are offset.
    auto i16 = make(1, SampleFormat::I16);
    // Both ends of the range and the values around zero are where a scale or rounding error of one
    // would show.
    const std::vector<std::int16_t> ints{-32768, -1, 0, 1, 12345, 32767};
    i16->on_block(block(ints, SampleFormat::I16, 1));
    EXPECT_EQ(drain(), ints);
    auto u16 = make(1, SampleFormat::U16);
    // 32768 is the middle of the unsigned range and maps to 0, the ends 0 and 65535 to -32768 and
    // 32767.
    u16->on_block(block(std::vector<std::uint16_t>{32768, 0, 65535}, SampleFormat::U16, 1));
    EXPECT_EQ(drain(), (std::vector<std::int16_t>{0, -32768, 32767}));
    // A device reporting 0 channels counts as mono.
    auto zero = make(0, SampleFormat::I16);
    zero->on_block(block(std::vector<std::int16_t>{7, 8}, SampleFormat::I16, 0));
    EXPECT_EQ(drain(), (std::vector<std::int16_t>{7, 8}));
}

TEST_F(CaptureCallbackTest, StaleEmptyAndFullRingsWriteAndWakeNothing) {
    auto state = make(1, SampleFormat::I16);
    state->on_block(block(std::vector<std::int16_t>{}, SampleFormat::I16, 1));
    EXPECT_FALSE(woken());
    EXPECT_EQ(machine->mmcss().registrations().size(), 1u) << "the first call registers even without samples";

    // The shared number no longer equals the state's own 5, so the callback drops the block whole:
    // nothing in the ring, no wake. It is put back below so that the same state works again.
    requested->store(6);
    state->on_block(block(std::vector<std::int16_t>(100, 3), SampleFormat::I16, 1));
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_FALSE(woken());
    requested->store(5);

    // 5,000 samples into an empty ring of 4,800: 4,096 and 704 written, 200 lost, one wake pending.
    std::vector<std::int16_t> five_thousand(5000);
    // Each sample holds its own index, so the last value kept tells exactly where the loss began.
    for (std::size_t i = 0; i < five_thousand.size(); ++i) five_thousand[i] = static_cast<std::int16_t>(i);
    state->on_block(block(five_thousand, SampleFormat::I16, 1));
    EXPECT_TRUE(woken());
    EXPECT_FALSE(woken());
    const auto kept = drain();
    ASSERT_EQ(kept.size(), 4800u);
    EXPECT_EQ(kept.back(), 4799) << "the newest samples are the ones lost";

    // After the drain this block fills the ring exactly. The wake is taken before the second
    // block, so a wake seen after it could only come from that block.
    std::vector<std::int16_t> fill(4800, 1);
    state->on_block(block(fill, SampleFormat::I16, 1));
    ASSERT_TRUE(woken());
    state->on_block(block(fill, SampleFormat::I16, 1));
    EXPECT_FALSE(woken()) << "a full ring writes nothing and wakes nothing";
}

// 10,000 frames are worked off as 4,096, 4,096 and 1,808. The ring of 20,000 has room for all, so
// a difference can only come from the cutting. The pattern repeats every 3,000 samples, out of
// step with the pieces, so swapped pieces would show.
TEST_F(CaptureCallbackTest, LargeBlocksAreCutIntoPiecesOf4096Frames) {
    auto state = make(1, SampleFormat::I16, 48000, 20000);
    std::vector<std::int16_t> big(10000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(i % 3000);
    state->on_block(block(big, SampleFormat::I16, 1));
    EXPECT_EQ(drain(), big);
}

// Resampling takes whole chunks of 10 ms, 441 frames at 44,100 Hz, and the rest waits. 1,000
// frames leave 1,000 - 882 = 118. At most 440 frames wait when a piece of up to 4,096 arrives, so
// a capacity of 441 + 4,096 is enough and the buffer need not be reallocated on the audio thread.
TEST_F(CaptureCallbackTest, ResampledChunksWaitInPendingWhichNeverGrows) {
    auto state = make(2, SampleFormat::I16, 44100);
    EXPECT_EQ(state->pending_capacity(), 441u + 4096u);
    state->on_block(block(std::vector<std::int16_t>(2000, 100), SampleFormat::I16, 2));
    EXPECT_EQ(state->pending_count(), 118u) << "1,000 frames: two chunks of 441 resampled";
    state->on_block(block(std::vector<std::int16_t>(2 * 10000, 100), SampleFormat::I16, 2));
    EXPECT_LT(state->pending_count(), 441u);
    EXPECT_EQ(state->pending_capacity(), 441u + 4096u);
}

// The resampler is fed whole chunks however the samples arrive, so its output must be identical.
// The sizes cover single samples, exactly one chunk, a size that is no multiple of a chunk, and
// the whole tone at once.
TEST_F(CaptureCallbackTest, BlockSizesDoNotChangeWhatReachesTheRing) {
    std::vector<std::int16_t> tone(44100 / 10);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // 997 Hz gives 9.97 periods per 10 ms chunk, so a chunk lost or out of order breaks the
        // wave visibly.
        tone[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 997.0 * i / 44100.0)));
    }
    auto in_blocks = [&](std::size_t frames) {
        auto state = make(1, SampleFormat::I16, 44100);
        for (std::size_t at = 0; at < tone.size(); at += frames) {
            const std::size_t n = std::min(frames, tone.size() - at);
            state->on_block(block(std::vector<std::int16_t>(tone.begin() + static_cast<std::ptrdiff_t>(at),
                                                            tone.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                  SampleFormat::I16, 1));
        }
        return drain();
    };
    const auto whole = in_blocks(tone.size());
    // Guards the comparisons below, which would also pass if every run produced nothing.
    ASSERT_GT(whole.size(), 4000u);
    for (std::size_t frames : {1u, 441u, 1000u, 4410u}) {
        SCOPED_TRACE(frames);
        EXPECT_EQ(in_blocks(frames), whole);
    }
}

// Windows ties an MMCSS registration to the thread that made it, so the destructor may revert only
// there. The first state is called and destroyed on this thread and logs one revert. The second is
// destroyed on another thread, and the count must stay at 1.
TEST_F(CaptureCallbackTest, MmcssIsRevertedOnlyOnTheRegisteringThread) {
    auto state = make(1, SampleFormat::I16);
    state->on_block(block(std::vector<std::int16_t>{1}, SampleFormat::I16, 1));
    state.reset();
    EXPECT_EQ(log.count(logging::Level::Debug, kThreadPriorityLogTarget, "Capture callback MMCSS thread priority reverted"),
              1u);

    auto elsewhere = make(1, SampleFormat::I16);
    elsewhere->on_block(block(std::vector<std::int16_t>{1}, SampleFormat::I16, 1));
    std::thread([&] { elsewhere.reset(); }).join();
    EXPECT_EQ(log.count(logging::Level::Debug, kThreadPriorityLogTarget, "Capture callback MMCSS thread priority reverted"),
              1u);

    // Registration happens in the first call, not in the constructor, so this state adds none and
    // the total stays at 2.
    auto never_called = make(1, SampleFormat::I16);
    never_called.reset();
    EXPECT_EQ(machine->mmcss().registrations().size(), 2u);
}

// The callback runs on the audio layer's stream thread: once made it may neither allocate nor lock,
// and the wake it gives "audio-dsp" after each block is part of that.
TEST_F(CaptureCallbackTest, SteadyStateWithAWakeAllocatesNothingAndTakesNoLock) {
    {
        // This block proves that the counters register a known allocation and a known lock;
        // without it, the zeros expected below could come from counters that never count.
        static std::unique_ptr<int> escaped;  // an allocation the compiler cannot leave out
        testing::AllocationCount sees;
        testing::LockCount sees_locks;
        escaped = std::make_unique<int>(1);
        auto [tx, rx] = base::bounded<int>(1);
        (void)tx.try_send(1);
        EXPECT_GE(sees.allocations(), 1u) << "the counter sees this thread's allocations";
        EXPECT_GE(sees_locks.locks(), 1u) << "the counter sees this thread's locks";
    }
    struct Case {
        SampleFormat format;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    // The cases cover a rate that needs no resampling, rates converted up and down, one and two
    // channels, and three sample formats.
    for (const Case c : {Case{SampleFormat::I16, 48000, 1}, Case{SampleFormat::I16, 44100, 2},
                         Case{SampleFormat::F32, 96000, 2}, Case{SampleFormat::U16, 16000, 1},
                         Case{SampleFormat::F32, 48000, 2}}) {
        SCOPED_TRACE(platform::sample_format_name(c.format));
        auto state = make(c.channels, c.format, c.rate);
        // 10 ms of audio, which is one full resampler chunk, for example 441 frames at 44,100 Hz.
        // Each block therefore yields output and must ring the wake.
        const std::size_t frames = c.rate / 100;
        std::vector<std::byte> bytes(frames * c.channels * platform::sample_format_bytes(c.format), std::byte{0});
        const platform::InputBlock b{bytes.data(), frames * c.channels, c.format, c.channels};
        state->on_block(b);  // the first call registers MMCSS
        // Clears what the warm-up call left, so the first counted round starts with an empty ring
        // and no wake pending.
        ring.discard();
        (void)woken();
        std::size_t allocations = 0;
        std::size_t frees = 0;
        std::size_t locks = 0;
        std::size_t wakes = 0;
        for (int i = 0; i < 200; ++i) {
            {
                // The counters live only around on_block, so emptying the ring and the test's own
                // checks stay out of the totals.
                testing::AllocationCount allocation_count;
                testing::LockCount lock_count;
                state->on_block(b);
                allocations += allocation_count.allocations();
                frees += allocation_count.frees();
                locks += lock_count.locks();
            }
            // The worker's side, left out of the counts: each block finds the wake taken.
            ring.discard();
            if (woken()) ++wakes;
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(frees, 0u);
        EXPECT_EQ(locks, 0u);
        EXPECT_EQ(wakes, 200u) << "each 10 ms block writes samples and rings";
    }
}

}  // namespace
}  // namespace ostrelle::audio
