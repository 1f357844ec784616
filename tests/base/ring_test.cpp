/*
 * Runs the sample ring on one thread for its edge cases, then on two for its order. make_ring
 * gives a producer, which pushes and reports free space, and a consumer, which pops, discards and
 * reports what is available; both ends share one storage. push and pop return how many samples
 * they moved, which may be fewer than asked for, so the tests check those counts as well as the
 * contents.
 */
#include "base/ring.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <thread>
#include <vector>

namespace ostrelle::base {
namespace {

template <class T>
class RingTest : public ::testing::Test {};

using RingTypes = ::testing::Types<std::int16_t, float>;
TYPED_TEST_SUITE(RingTest, RingTypes);

template <class T>
std::vector<T> iota(std::size_t n, int first) {
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(first + static_cast<int>(i));
    return v;
}

TYPED_TEST(RingTest, WrapsAroundTheEndOfItsStorage) {
    using T = TypeParam;
    auto [producer, consumer] = make_ring<T>(5);
    std::vector<T> out(5);
    // Offsets 0..4 of the storage in turn, so the copy is split at every possible place.
    for (int round = 0; round < 6; ++round) {
        // Four samples a round in a ring of five move the start from 0 to 4, 3, 2, 1 and back to
        // 0. The step of ten gives each round its own values, so stale samples show.
        const auto in = iota<T>(4, round * 10);
        ASSERT_EQ(producer.push(in), 4u);
        EXPECT_EQ(consumer.available(), 4u);
        EXPECT_EQ(producer.free_space(), 1u);
        // Reading 3 and then 1 makes the consumer's copies split at other places than the push.
        ASSERT_EQ(consumer.pop(std::span<T>(out).first(3)), 3u);
        ASSERT_EQ(consumer.pop(std::span<T>(out).subspan(3)), 1u);
        EXPECT_EQ(std::vector<T>(out.begin(), out.begin() + 4), in) << "round " << round;
        EXPECT_EQ(consumer.available(), 0u);
    }
}

TYPED_TEST(RingTest, AFullRingDropsTheNewestSamples) {
    using T = TypeParam;
    auto [producer, consumer] = make_ring<T>(5);
    EXPECT_EQ(producer.push(iota<T>(3, 1)), 3u);
    EXPECT_EQ(producer.push(iota<T>(4, 4)), 2u);  // 4 and 5 fit; 6 and 7 are dropped
    EXPECT_EQ(producer.free_space(), 0u);
    // A full ring refuses the new sample instead of overwriting the oldest, so 1 to 5 come out
    // below.
    EXPECT_EQ(producer.push(iota<T>(1, 8)), 0u);
    std::vector<T> out(8);
    ASSERT_EQ(consumer.pop(out), 5u);
    EXPECT_EQ(std::vector<T>(out.begin(), out.begin() + 5), iota<T>(5, 1));
}

TYPED_TEST(RingTest, EmptyRingAndZeroLengthSpans) {
    using T = TypeParam;
    auto [producer, consumer] = make_ring<T>(4);
    std::array<T, 4> out{};
    EXPECT_EQ(consumer.pop(out), 0u);
    EXPECT_EQ(producer.push({}), 0u);
    EXPECT_EQ(producer.push(iota<T>(2, 1)), 2u);
    EXPECT_EQ(consumer.pop(std::span<T>()), 0u);
    EXPECT_EQ(consumer.available(), 2u);
}

TYPED_TEST(RingTest, DiscardEmptiesTheRingAndFreesItsSpace) {
    using T = TypeParam;
    auto [producer, consumer] = make_ring<T>(4);
    ASSERT_EQ(producer.push(iota<T>(3, 1)), 3u);
    EXPECT_EQ(consumer.discard(), 3u);
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_EQ(producer.free_space(), 4u);
    // The whole capacity must be usable again, and 9 to 12 must come out without the discarded 1
    // to 3.
    ASSERT_EQ(producer.push(iota<T>(4, 9)), 4u);
    std::array<T, 4> out{};
    ASSERT_EQ(consumer.pop(out), 4u);
    EXPECT_EQ(std::vector<T>(out.begin(), out.end()), iota<T>(4, 9));
}

TEST(SampleRing, HoldsOneHundredMillisecondsByDefault) {
    auto ring = make_sample_ring();
    EXPECT_EQ(ring.producer.capacity(), 4800u);
    const std::vector<std::int16_t> frame(480, 1);
    std::size_t taken = 0;
    // Eleven frames of 480 are 5280 samples, so the last frame finds no room and adds 0.
    for (int i = 0; i < 11; ++i) taken += ring.producer.push(frame);
    EXPECT_EQ(taken, 4800u);
    EXPECT_EQ(ring.consumer.available(), 4800u);
}

// One producer thread and one consumer thread with uneven chunk sizes: every sample arrives once,
// in order. The producer retries what did not fit, so nothing is dropped here.
TEST(SampleRingStress, TwoThreadsKeepTheSequence) {
    constexpr std::size_t kTotal = 1'000'000;
    auto [producer, consumer] = make_sample_ring();
    std::thread writer([&producer = producer] {
        std::vector<std::int16_t> chunk;
        std::size_t next = 0;
        std::size_t size = 1;
        while (next < kTotal) {
            // Sizes stay between 13 and 1009 and do not line up with the reader's 480.
            size = size % 997 + 13;
            chunk.resize(std::min(size, kTotal - next));
            // The cast wraps at 65536, and the reader casts its own count the same way, so equal
            // positions compare equal.
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>(next + i);
            std::size_t sent = 0;
            while (sent < chunk.size()) {
                // A partial push is resumed from the first sample not taken.
                const std::size_t n = producer.push(std::span<const std::int16_t>(chunk).subspan(sent));
                if (n == 0) std::this_thread::yield();
                sent += n;
            }
            next += chunk.size();
        }
    });
    std::vector<std::int16_t> out(480);
    std::size_t received = 0;
    while (received < kTotal) {
        const std::size_t n = consumer.pop(out);
        if (n == 0) std::this_thread::yield();
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], static_cast<std::int16_t>(received + i)) << "at sample " << received + i;
        }
        received += n;
    }
    writer.join();
    EXPECT_EQ(consumer.available(), 0u);
}

}  // namespace
}  // namespace ostrelle::base
