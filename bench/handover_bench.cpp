// The real-time hand-over: the cost of a send and receive, and the round trip through a sleeping
// consumer. Each benchmark also reports the timed thread's allocations and locks per operation
// (counters "allocs" and "locks", from tests/support), which must stay 0 for the sender.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/handover.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"

namespace {

using ostrelle::base::steady_clock;
using ostrelle::platform::make_handover;
using ostrelle::testing::AllocationCount;
using ostrelle::testing::LockCount;

struct Frame {
    std::uint64_t sequence = 0;
    float peak = 0.0f;
};

void report(benchmark::State& state, const AllocationCount& allocations, const LockCount& locks) {
    const auto per_op = benchmark::Counter::kAvgIterations;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.allocations()), per_op);
    state.counters["locks"] = benchmark::Counter(static_cast<double>(locks.locks()), per_op);
}

void BM_HandoverSendReceive(benchmark::State& state) {
    auto [sender, receiver] = make_handover<Frame>(64);
    std::uint64_t sequence = 0;
    AllocationCount allocations;
    LockCount locks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sender.try_send(Frame{++sequence, 0.5f}));
        benchmark::DoNotOptimize(receiver.try_recv());
        benchmark::DoNotOptimize(receiver.bell().try_take());
    }
    report(state, allocations, locks);
}
BENCHMARK(BM_HandoverSendReceive);

// The timed thread sends one value and waits for the consumer's answer on a second hand-over;
// both sleep on their bells between values, so each round trip wakes two threads.
void BM_HandoverRoundTrip(benchmark::State& state) {
    auto [to_consumer, consumer_in] = make_handover<Frame>(4);
    auto [to_producer, producer_in] = make_handover<Frame>(4);
    std::atomic<bool> stop{false};
    std::thread consumer([&, &in = consumer_in, &out = to_producer] {
        while (!stop.load(std::memory_order_relaxed)) {
            while (auto frame = in.try_recv()) out.try_send(*frame);
            in.wait_for(steady_clock(), std::chrono::milliseconds(10));
        }
    });
    std::uint64_t sequence = 0;
    AllocationCount allocations;
    LockCount locks;
    for (auto _ : state) {
        to_consumer.try_send(Frame{++sequence, 0.0f});
        for (;;) {
            if (auto echo = producer_in.try_recv(); echo && echo->sequence == sequence) break;
            producer_in.wait_for(steady_clock(), std::chrono::milliseconds(10));
        }
    }
    report(state, allocations, locks);
    stop = true;
    consumer.join();
}
BENCHMARK(BM_HandoverRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
