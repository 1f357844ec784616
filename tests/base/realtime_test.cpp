// What a real-time path (capture callback, DSP frame, engine write) may call: ring push and pop,
// Doorbell::ring and the hand-over, which allocate nothing, free nothing and take no lock once
// made. Each count is taken on the thread that makes the calls; the first test shows that the
// counters do see allocations and locks.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/ring.h"
#include "platform/doorbell.h"
#include "platform/handover.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"

namespace ostrelle::base {
namespace {

using namespace std::chrono_literals;
using testing::AllocationCount;
using testing::LockCount;
using platform::Doorbell;
using platform::make_handover;

struct Frame {
    std::uint64_t sequence = 0;
    float peak = 0.0f;
};

// Outside the function, so that the compiler cannot leave the allocation out.
std::unique_ptr<int> kept;

TEST(RealTimePaths, TheCountersSeeAllocationsAndLocks) {
    AllocationCount allocations;
    kept = std::make_unique<int>(1);
    kept.reset();
    const std::size_t allocated = allocations.allocations();
    const std::size_t freed = allocations.frees();
    EXPECT_EQ(allocated, 1u);
    EXPECT_EQ(freed, 1u);

    // Why real-time code does not use a channel: even a try_send that finds room takes a lock.
    auto [tx, rx] = bounded<int>(4);
    LockCount locks;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_GE(locks.locks(), 1u);
}

TEST(RealTimePaths, RingsDoorbellAndHandoverNeitherAllocateNorLock) {
    auto samples = make_sample_ring(4 * 480);
    auto floats = make_float_ring(4 * 480);
    Doorbell bell;
    auto [sender, receiver] = make_handover<Frame>(4);
    std::array<std::int16_t, 480> in{};
    std::array<std::int16_t, 480> out{};
    std::array<float, 480> fin{};
    std::array<float, 480> fout{};

    AllocationCount allocations;
    LockCount locks;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(samples.producer.push(in), in.size());
        EXPECT_EQ(samples.consumer.pop(out), out.size());
        floats.producer.push(fin);
        floats.consumer.pop(fout);
        bell.ring();
        bell.ring();
        EXPECT_TRUE(bell.try_take());
        EXPECT_TRUE(sender.try_send(Frame{i, 0.25f}));
        EXPECT_EQ(receiver.try_recv()->sequence, i);
    }
    // Full: the refusal is as cheap as the send.
    for (std::uint64_t i = 0; i < 5; ++i) sender.try_send(Frame{i, 0.0f});
    samples.producer.push(in);
    samples.producer.push(in);
    samples.producer.push(in);
    samples.producer.push(in);
    EXPECT_EQ(samples.producer.push(in), 0u);
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(allocations.frees(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
}

// With the consumer asleep on the steady clock, a send wakes it through the system and still
// allocates and locks nothing on the producer's side.
TEST(RealTimePaths, WakingASleepingConsumerAllocatesAndLocksNothing) {
    constexpr std::uint64_t kCount = 200;
    auto [sender, receiver] = make_handover<Frame>(8);
    std::uint64_t received = 0;
    std::thread consumer([&, &receiver = receiver] {
        while (received < kCount) {
            while (auto frame = receiver.try_recv()) {
                EXPECT_EQ(frame->sequence, received);
                ++received;
            }
            if (received < kCount) receiver.wait_for(steady_clock(), 1s);
        }
    });
    std::size_t producer_allocations = 0;
    std::size_t producer_frees = 0;
    std::size_t producer_locks = 0;
    std::thread producer([&, sender = std::move(sender)]() mutable {
        AllocationCount allocations;
        LockCount locks;
        for (std::uint64_t i = 0; i < kCount;) {
            if (sender.try_send(Frame{i, 0.0f})) {
                ++i;
                // Often enough that the consumer is asleep when the next value comes.
                if (i % 4 == 0) std::this_thread::sleep_for(100us);
            }
        }
        producer_allocations = allocations.allocations();
        producer_frees = allocations.frees();
        producer_locks = locks.locks();
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(received, kCount);
    EXPECT_EQ(producer_allocations, 0u);
    EXPECT_EQ(producer_frees, 0u);
    EXPECT_EQ(producer_locks, 0u);
}

// A real-time loop takes its commands with poll(): nothing queued costs no lock, a queued value
// comes out, and the end of the senders shows as Disconnected, again without a lock.
TEST(RealTimePaths, PollingACommandChannelTakesNoLockUntilAValueIsQueued) {
    auto [sender, receiver] = unbounded<int>();
    std::size_t woken = 0;
    receiver.on_arrival([&woken] { ++woken; });
    {
        LockCount locks;
        AllocationCount allocations;
        for (int i = 0; i < 100; ++i) EXPECT_EQ(receiver.poll().error(), RecvError::Empty);
        EXPECT_EQ(locks.locks(), 0u);
        EXPECT_EQ(allocations.allocations(), 0u);
    }
    ASSERT_TRUE(sender.send(7));
    EXPECT_EQ(woken, 1u) << "a receiver asleep elsewhere hears of the value";
    EXPECT_EQ(receiver.poll().value(), 7);
    ASSERT_TRUE(sender.send(8));
    sender = {};
    EXPECT_EQ(woken, 3u) << "and of the last sender's end";
    EXPECT_EQ(receiver.poll().value(), 8) << "what was sent before the end is still taken";
    LockCount locks;
    EXPECT_EQ(receiver.poll().error(), RecvError::Disconnected);
    EXPECT_EQ(locks.locks(), 0u);
}

}  // namespace
}  // namespace ostrelle::base
