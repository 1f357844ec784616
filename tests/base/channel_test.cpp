/*
 * Checks the channels made by unbounded, bounded and oneshot, and select_until over several
 * receivers: order, hand-back of unsent values, disconnection and deadlines. A channel disconnects
 * for the receiver when the last sender is gone, and for senders when the receiver is gone. Tests
 * drop an end by moving it into a local called gone, whose scope closes at once. Deadline tests
 * run on a ManualClock: a thread starts to wait, await_waiters confirms it, the clock is advanced,
 * and the thread is joined before its result is read.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrelle::base {
namespace {

using namespace std::chrono_literals;

// 0 stands for an unbounded channel.
std::pair<Sender<int>, Receiver<int>> make_channel(std::size_t capacity) {
    return capacity == 0 ? unbounded<int>() : bounded<int>(capacity);
}

// The parameter is the capacity. Tests here run for each kind, so without a second thread they may
// queue only one value: with capacity 1 another send would block.
class ChannelKinds : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChannelKinds, DeliversInOrderAcrossThreads) {
    auto [tx, rx] = make_channel(GetParam());
    // The sender moves into the thread's lambda and dies with it. That is what lets the last recv
    // below end with Disconnected instead of waiting for more.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
    });
    for (int i = 0; i < 1000; ++i) {
        auto v = rx.recv();
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(*v, i);
    }
    producer.join();
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

// Losing the sender must not lose what it has sent: 7 comes out first, and only the empty queue
// reports Disconnected.
TEST_P(ChannelKinds, DrainsQueuedValuesBeforeReportingDisconnection) {
    auto [tx, rx] = make_channel(GetParam());
    ASSERT_TRUE(tx.send(7).has_value());
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    ManualClock clock;
    // Nobody advances this clock, so the call must see the disconnection at once rather than wait
    // for its deadline.
    EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s).error(), RecvError::Disconnected);
    EXPECT_TRUE(rx.is_disconnected());
}

TEST_P(ChannelKinds, SendGivesTheValueBackWhenTheReceiverIsGone) {
    auto [tx, rx] = make_channel(GetParam());
    { Receiver<int> gone = std::move(rx); }
    EXPECT_TRUE(tx.is_disconnected());
    auto sent = tx.send(41);
    ASSERT_FALSE(sent.has_value());
    // The value travels back inside the error, so a caller can still use or resend it.
    EXPECT_EQ(sent.error().value, 41);
    auto tried = tx.try_send(42);
    ASSERT_FALSE(tried.has_value());
    EXPECT_TRUE(tried.error().is_disconnected());
    EXPECT_EQ(tried.error().value, 42);
}

// Copy construction and copy assignment must both count as senders. With tx and copy gone, the
// assigned one still keeps the state at Empty; dropping it turns that into Disconnected.
TEST_P(ChannelKinds, StaysConnectedWhileAnyCopyOfTheSenderLives) {
    auto [tx, rx] = make_channel(GetParam());
    Sender<int> copy = tx;
    Sender<int> assigned;
    assigned = copy;
    { Sender<int> gone = std::move(tx); }
    { Sender<int> gone = std::move(copy); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    ASSERT_TRUE(assigned.send(3).has_value());
    EXPECT_EQ(rx.recv().value(), 3);
    { Sender<int> gone = std::move(assigned); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

// The suffixes are Unbounded, Bounded1 and Bounded4.
INSTANTIATE_TEST_SUITE_P(Capacities, ChannelKinds, ::testing::Values(0, 1, 4), [](const auto& param_info) {
    return param_info.param == 0 ? std::string("Unbounded") : "Bounded" + std::to_string(param_info.param);
});

// The element type can only be moved, so a refused value would be lost if the error did not carry
// it.
TEST(BoundedChannel, TrySendOnAFullChannelGivesTheValueBack) {
    auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
    auto second = std::make_unique<int>(2);
    // Taken before the move, which leaves second null. The same address later shows that the very
    // same object came back.
    int* const second_address = second.get();
    auto tried = tx.try_send(std::move(second));
    ASSERT_FALSE(tried.has_value());
    EXPECT_TRUE(tried.error().is_full());
    EXPECT_EQ(tried.error().value.get(), second_address);
    EXPECT_EQ(*rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send(std::move(tried.error().value)).has_value());
    EXPECT_EQ(*rx.try_recv().value(), 2);
}

TEST(BoundedChannel, BlockedSendResumesWhenTheReceiverTakesAValue) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.send(1).has_value());
    // Structured bindings could not be captured by name before C++20; an init-capture such as &tx
    // = tx works either way. The thread may reach send before or after the first recv, and 2 must
    // arrive in both cases.
    std::thread sender([&tx = tx] { EXPECT_TRUE(tx.send(2).has_value()); });
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_EQ(rx.recv().value(), 2);
    sender.join();
}

TEST(BoundedChannel, BlockedSendGetsTheValueBackWhenTheReceiverIsDropped) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.send(1).has_value());
    // The flag shows only that the thread runs, not that send is already blocked. Whether the
    // receiver goes before or during the call, the value must come back.
    std::atomic<bool> started{false};
    // A default-constructed expected<void> holds success, so the failure checked below can only
    // come from send.
    tl::expected<void, SendError<int>> outcome;
    std::thread sender([&, &tx = tx] {
        started = true;
        outcome = tx.send(2);
    });
    while (!started) std::this_thread::yield();
    { Receiver<int> gone = std::move(rx); }
    sender.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().value, 2);
}

TEST(Channel, DroppingTheReceiverReleasesQueuedValues) {
    auto [tx, rx] = unbounded<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(5);
    ASSERT_TRUE(tx.send(value).has_value());
    // One reference is held here and one by the queued copy. The count must fall back to 1 when
    // the receiver goes, even though the sender is still alive.
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, BlockedRecvEndsWhenTheLastSenderIsDropped) {
    auto [tx, rx] = unbounded<int>();
    std::thread receiver([&rx = rx] { EXPECT_EQ(rx.recv().error(), RecvError::Disconnected); });
    { Sender<int> gone = std::move(tx); }
    receiver.join();
}

// Moving an end hands over its connection: the old objects act as disconnected, while the new pair
// must still work. The use after the move is intended.
TEST(Channel, MovedFromEndsActDisconnected) {
    auto [tx, rx] = unbounded<int>();
    Sender<int> tx2 = std::move(tx);
    Receiver<int> rx2 = std::move(rx);
    EXPECT_EQ(tx.send(1).error().value, 1);                     // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(tx2.send(2).has_value());
    EXPECT_EQ(rx2.recv().value(), 2);
}

TEST(ChannelWithManualClock, RecvUntilTimesOutOnlyWhenTheClockPassesTheDeadline) {
    ManualClock clock;
    auto [tx, rx] = unbounded<int>();
    const TimePoint deadline = clock.now() + 100ms;
    tl::expected<int, RecvError> first;
    std::thread waiter([&, &rx = rx] { first = rx.recv_until(clock, deadline); });
    // Waits until the thread is really blocked, so that the clock moves during the wait and not
    // before it.
    clock.await_waiters(1);
    clock.advance(99ms);  // not yet: the value sent now must still be received
    ASSERT_TRUE(tx.send(8).has_value());
    waiter.join();
    EXPECT_EQ(first.value(), 8);

    tl::expected<int, RecvError> second;
    std::thread late([&, &rx = rx] { second = rx.recv_until(clock, deadline); });
    clock.await_waiters(1);
    // 99 ms and 1 ms add up to exactly the deadline of 100 ms, so reaching the deadline already
    // counts as timing out.
    clock.advance(1ms);
    late.join();
    EXPECT_EQ(second.error(), RecvError::TimedOut);
}

// The queue is looked at before the deadline. Once it is empty, the same call gives TimedOut.
TEST(ChannelWithManualClock, RecvUntilAPastDeadlineStillTakesAQueuedValue) {
    ManualClock clock;
    auto [tx, rx] = unbounded<int>();
    ASSERT_TRUE(tx.send(1).has_value());
    EXPECT_EQ(rx.recv_until(clock, clock.now() - 1s).value(), 1);
    EXPECT_EQ(rx.recv_until(clock, clock.now() - 1s).error(), RecvError::TimedOut);
}

// The index follows the order of the arguments, not of arrival: the text receiver is ready first
// and gives 1, but once the int receiver is ready too the answer is 0. A deadline of now makes the
// call look without waiting.
TEST(Select, ReportsTheLowestReadyReceiverOfAnyType) {
    ManualClock clock;
    auto [int_tx, int_rx] = unbounded<int>();
    auto [text_tx, text_rx] = bounded<std::string>(1);
    ASSERT_TRUE(text_tx.send("hi").has_value());
    EXPECT_EQ(select_until(clock, clock.now(), int_rx, text_rx), std::optional<std::size_t>(1));
    ASSERT_TRUE(int_tx.send(1).has_value());
    EXPECT_EQ(select_until(clock, clock.now(), int_rx, text_rx), std::optional<std::size_t>(0));
}

TEST(Select, TimesOutWhenTheManualClockPassesTheDeadline) {
    ManualClock clock;
    auto [a_tx, a_rx] = unbounded<int>();
    auto [b_tx, b_rx] = unbounded<double>();
    // Starts at 99 so that the nullopt below must have come from select_until.
    std::optional<std::size_t> result{99};
    std::thread waiter(
        [&, &a_rx = a_rx, &b_rx = b_rx] { result = select_until(clock, clock.now() + 10ms, a_rx, b_rx); });
    // The thread works out its deadline from clock.now(). If the clock moved before that, the
    // deadline would be 20 ms, and a single advance of 10 ms would leave the thread waiting.
    clock.await_waiters(1);
    clock.advance(10ms);
    waiter.join();
    EXPECT_EQ(result, std::nullopt);
}

TEST(Select, WakesWhenAValueArrivesOrASideDisconnects) {
    ManualClock clock;
    auto [a_tx, a_rx] = unbounded<int>();
    auto [b_tx, b_rx] = unbounded<int>();
    // The value round must come first, because the disconnect round uses up b_tx.
    for (bool by_disconnect : {false, true}) {
        std::optional<std::size_t> result;
        std::thread waiter(
            [&, &a_rx = a_rx, &b_rx = b_rx] { result = select_until(clock, TimePoint::max(), a_rx, b_rx); });
        clock.await_waiters(1);
        if (by_disconnect) {
            // Destroyed at the end of this block, before the join, so the waiter can wake.
            Sender<int> gone = std::move(b_tx);
        } else {
            ASSERT_TRUE(b_tx.send(1).has_value());
        }
        waiter.join();
        EXPECT_EQ(result, std::optional<std::size_t>(1)) << "by_disconnect=" << by_disconnect;
        if (!by_disconnect) {
            // select_until only reports readiness and leaves the value queued. It must be taken
            // here, or the next round would find the receiver ready at once.
            EXPECT_EQ(b_rx.try_recv().value(), 1);
        }
    }
    EXPECT_EQ(b_rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Oneshot, DeliversOneReply) {
    auto [tx, rx] = oneshot<std::string>();
    // Sending needs an rvalue, as a oneshot sender is used up by its single send. Once the reply
    // is taken, the receiver reads as disconnected.
    std::thread replier([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("done").has_value()); });
    EXPECT_EQ(rx.recv().value(), "done");
    replier.join();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Oneshot, ADroppedSenderReadsAsDisconnectedWithAndWithoutDeadline) {
    ManualClock clock;
    {
        auto [tx, rx] = oneshot<int>();
        tl::expected<int, RecvError> got;
        std::thread waiter([&, &rx = rx] { got = rx.recv_until(clock, clock.now() + 2s); });
        // The clock is never advanced in this block, so only the dropped sender can end the wait.
        clock.await_waiters(1);
        { auto gone = std::move(tx); }
        waiter.join();
        EXPECT_EQ(got.error(), RecvError::Disconnected);
    }
    {
        auto [tx, rx] = oneshot<int>();
        // The lambda merely owns the sender; destroying it is what ends the recv below.
        std::thread dropper([tx = std::move(tx)] {});
        EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
        dropper.join();
    }
}

TEST(Oneshot, SendGivesTheValueBackWhenTheReceiverIsGone) {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_disconnected());
    auto sent = std::move(tx).send(12);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().value, 12);
}

TEST(Oneshot, WaitWithDeadlineTimesOutOnTheManualClock) {
    ManualClock clock;
    auto [tx, rx] = oneshot<int>();
    tl::expected<int, RecvError> got;
    std::thread waiter([&, &rx = rx] { got = rx.recv_for(clock, 2s); });
    // recv_for counts its 2 s from the moment it is called, so the thread must be waiting before
    // the clock moves.
    clock.await_waiters(1);
    clock.advance(2s);
    waiter.join();
    EXPECT_EQ(got.error(), RecvError::TimedOut);
    // A timeout ends only that wait: the receiver still exists, so the sender stays connected.
    EXPECT_FALSE(tx.is_disconnected());
}

// Several producers on a small bounded channel: nothing lost, nothing doubled, each producer's
// values in the order sent; for a consumer that waits and for one that polls without waiting.
TEST(ChannelStress, ManyProducersOneConsumer) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    for (const bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "poll" : "recv");
        auto [tx, rx] = bounded<std::pair<int, int>>(8);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            // Each producer gets its own copy of the sender. The original is dropped after this
            // loop; otherwise the channel would never disconnect and the consumer would never
            // stop.
            producers.emplace_back([p, tx = tx]() mutable {
                for (int i = 0; i < kPerProducer; ++i) {
                    // Even values use the blocking send and odd ones retry try_send, so both paths
                    // compete for the 8 places. try_send gets a copy of v, which keeps the value
                    // for the next attempt; the only failure allowed is a full channel.
                    if (i % 2 == 0) {
                        ASSERT_TRUE(tx.send({p, i}).has_value());
                    } else {
                        std::pair<int, int> v{p, i};
                        for (;;) {
                            auto r = tx.try_send(v);
                            if (r) break;
                            ASSERT_TRUE(r.error().is_full());
                            std::this_thread::yield();
                        }
                    }
                }
            });
        }
        { auto gone = std::move(tx); }
        // next[p] is the value expected next from producer p. That one comparison catches lost,
        // doubled and reordered values, while producers may interleave freely.
        std::vector<int> next(kProducers, 0);
        int total = 0;
        for (;;) {
            auto v = polling ? rx.poll() : rx.recv();
            // Empty means that a poll found nothing yet, so the loop tries again; it ends only on
            // disconnection.
            if (!v && v.error() == RecvError::Empty) {
                std::this_thread::yield();
                continue;
            }
            if (!v) {
                EXPECT_EQ(v.error(), RecvError::Disconnected);
                break;
            }
            ASSERT_EQ(v->second, next[static_cast<std::size_t>(v->first)]) << "producer " << v->first;
            ++next[static_cast<std::size_t>(v->first)];
            ++total;
        }
        for (auto& t : producers) t.join();
        // The order check cannot notice values missing from a producer's end; the total of 4 *
        // 5000 = 20000 does.
        EXPECT_EQ(total, kProducers * kPerProducer);
    }
}

}  // namespace
}  // namespace ostrelle::base
