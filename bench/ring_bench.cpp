// Sample ring throughput: one 10 ms frame (480 samples) in and out, alone and across two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/ring.h"

namespace {

using ostrelle::base::make_float_ring;
using ostrelle::base::make_sample_ring;

constexpr std::size_t kFrame = 480;

// One thread does both sides, so this is the cost without contention. Each iteration pops as much
// as it pushed, which keeps the ring from filling up. Items are samples: 1000 iterations count as
// 480000.
void BM_SampleRingPushPopFrame(benchmark::State& state) {
    auto [producer, consumer] = make_sample_ring();
    std::vector<std::int16_t> in(kFrame, 7), out(kFrame);
    for (auto _ : state) {
        benchmark::DoNotOptimize(producer.push(in));
        benchmark::DoNotOptimize(consumer.pop(out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_SampleRingPushPopFrame);

void BM_FloatRingPushPopFrame(benchmark::State& state) {
    // The size asked for is ten times kFrame.
    auto [producer, consumer] = make_float_ring(4800);
    std::vector<float> in(kFrame, 0.5f), out(kFrame);
    for (auto _ : state) {
        benchmark::DoNotOptimize(producer.push(in));
        benchmark::DoNotOptimize(consumer.pop(out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_FloatRingPushPopFrame);

// A producer thread keeps the ring fed while the timed thread pops frames.
void BM_SampleRingTwoThreads(benchmark::State& state) {
    auto [producer, consumer] = make_sample_ring();
    std::atomic<bool> stop{false};
    // The init capture gives the structured binding a name of its own in the lambda. The feeder
    // uses only the producer and the timed thread only the consumer.
    std::thread feeder([&stop, &producer = producer] {
        std::vector<std::int16_t> in(kFrame, 3);
        while (!stop.load(std::memory_order_relaxed)) {
            // A push that takes nothing means the ring is full, so the thread yields and tries
            // again instead of blocking; that way it also gets to see stop.
            if (producer.push(in) == 0) std::this_thread::yield();
        }
    });
    std::vector<std::int16_t> out(kFrame);
    std::size_t moved = 0;
    // A pop may return fewer samples than asked for, so the inner loop fills the rest of the frame
    // from where it stopped, spinning while the ring is empty.
    for (auto _ : state) {
        std::size_t got = 0;
        while (got < kFrame) got += consumer.pop(std::span<std::int16_t>(out).subspan(got));
        moved += got;
    }
    // The flag must be set before the join, or the feeder would never end. The join must come
    // before the function returns, because the feeder holds references to its locals.
    stop = true;
    feeder.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(moved));
}
// Wall time is used because the timed thread depends on the pace of the feeder.
BENCHMARK(BM_SampleRingTwoThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
