/*
 * Passes values from a sender to a receiver through a bounded queue and checks that a doorbell
 * wakes the receiver. The bell only says that something may have arrived; the values are taken
 * separately with try_recv. One ring can stand for several values, so a consumer has to empty the
 * queue before it waits again. Manual clocks make the deadline cases exact, while the threaded
 * case runs on the steady clock.
 */
#include "platform/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrelle::platform {
namespace {

using base::make_sample_ring;
using base::ManualClock;
using base::steady_clock;

using namespace std::chrono_literals;

struct Frame {
    std::uint64_t sequence = 0;
    float peak = 0.0f;
};

TEST(Handover, ValuesArriveInOrderAndAFullQueueRefusesWithoutRinging) {
    ManualClock clock;
    auto [sender, receiver] = make_handover<Frame>(3);
    for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_TRUE(sender.try_send(Frame{i, 0.5f}));
    // Three sends leave one pending ring, and this wait uses it up. Without that, the later check
    // that a refused send rings nothing would see the old ring.
    EXPECT_TRUE(receiver.wait_until(clock, clock.now()));
    EXPECT_FALSE(sender.try_send(Frame{4, 0.5f})) << "three queued fill the queue";
    EXPECT_FALSE(receiver.wait_until(clock, clock.now())) << "a refused value rings nothing";
    EXPECT_EQ(receiver.available(), 3u);
    for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(receiver.try_recv()->sequence, i);
    EXPECT_FALSE(receiver.try_recv());
    // Taking values frees their slots, so the queue accepts again after having been full.
    EXPECT_TRUE(sender.try_send(Frame{5, 0.5f}));
    EXPECT_EQ(receiver.try_recv()->sequence, 5u);
}

TEST(Handover, WaitEndsAtTheDeadlineWithoutAValue) {
    ManualClock clock;
    auto [sender, receiver] = make_handover<int>(1);
    std::atomic<int> woke{-1};
    std::thread consumer([&, &receiver = receiver] { woke = receiver.wait_for(clock, 10ms) ? 1 : 0; });
    // The clock may move only once the consumer is waiting. Advanced earlier, it would have the
    // consumer compute its deadline from the later time, and the join would never return.
    clock.await_waiters(1);
    clock.advance(10ms);
    consumer.join();
    EXPECT_EQ(woke, 0);
}

// One consumer, one bell: a hand-over and a sample ring ringing the same consumer.
TEST(Handover, ABellSharedWithOtherSourcesWakesTheConsumerForAny) {
    auto bell = std::make_shared<Doorbell>();
    auto [sender, receiver] = make_handover<int>(4, bell);
    auto samples = make_sample_ring(16);
    const std::int16_t block[4] = {1, 2, 3, 4};
    samples.producer.push(block);
    // The sample ring was made without the bell, so whoever pushes samples rings it by hand.
    bell->ring();
    EXPECT_TRUE(receiver.wait_for(steady_clock(), 0ms));
    // A wake does not say which source rang: here the queue is empty and the 4 samples are the
    // reason.
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(samples.consumer.available(), 4u);
    EXPECT_TRUE(sender.try_send(7));
    EXPECT_TRUE(bell->try_take());
}

// A producer on its own thread, a consumer sleeping between batches: nothing is lost or reordered.
TEST(Handover, EveryValueSentFromAnotherThreadIsReceivedInOrder) {
    constexpr std::uint64_t kCount = 20000;
    auto [sender, receiver] = make_handover<Frame>(64);
    std::thread producer([&, sender = std::move(sender)]() mutable {
        for (std::uint64_t i = 0; i < kCount;) {
            if (sender.try_send(Frame{i, 0.0f})) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t expected = 0;
    while (expected < kCount) {
        while (auto frame = receiver.try_recv()) {
            ASSERT_EQ(frame->sequence, expected);
            ++expected;
        }
        // Skipped once all values are in, since no further ring would come. The result is ignored
        // because a time-out merely leads to another look at the queue.
        if (expected < kCount) receiver.wait_for(steady_clock(), 100ms);
    }
    producer.join();
    EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace ostrelle::platform
