// Channel costs: a send and a receive on one thread, and a ping-pong round trip between two.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.h"

namespace {

using namespace ostrelle::base;

// Argument: 0 for an unbounded channel, otherwise the bound.
std::pair<Sender<int>, Receiver<int>> make_channel(std::int64_t capacity) {
    return capacity == 0 ? unbounded<int>() : bounded<int>(static_cast<std::size_t>(capacity));
}

void BM_ChannelSendRecvSameThread(benchmark::State& state) {
    auto [tx, rx] = make_channel(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tx.try_send(1));
        benchmark::DoNotOptimize(rx.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelSendRecvSameThread)->Arg(0)->Arg(1)->Arg(64);

// One round trip: a request to the echo thread and its answer back.
void BM_ChannelPingPong(benchmark::State& state) {
    auto [ping_tx, ping_rx] = make_channel(state.range(0));
    auto [pong_tx, pong_rx] = make_channel(state.range(0));
    std::thread echo([ping_rx = std::move(ping_rx), pong_tx = std::move(pong_tx)]() mutable {
        while (auto v = ping_rx.recv()) {
            if (!pong_tx.send(*v)) break;
        }
    });
    for (auto _ : state) {
        if (!ping_tx.send(1)) state.SkipWithError("echo thread ended");
        benchmark::DoNotOptimize(pong_rx.recv());
    }
    { auto gone = std::move(ping_tx); }
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelPingPong)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
