// Wake latency of Sync::wait_any on the simulated machine: a round trip between two threads, each
// setting an auto-reset event that the other waits on. Half a round trip is one wake.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <thread>

#include "platform/sim/sim_machine.h"

namespace {

using namespace ostrelle;

void BM_WaitAnyRoundTrip(benchmark::State& state) {
    auto machine = platform::sim::SimMachine::create(base::steady_clock());
    if (!machine) {
        state.SkipWithError(machine.error().chain().c_str());
        return;
    }
    platform::Sync& sync = (*machine)->platform().sync;
    auto ping = sync.create_event(false, false);
    auto pong = sync.create_event(false, false);
    auto stop = sync.create_event(true, false);
    if (!ping || !pong || !stop) {
        state.SkipWithError("creating the events failed");
        return;
    }
    // The echo side waits on several handles, as the engine does; the stop event comes first.
    std::thread echo([&] {
        const std::array<platform::Waitable*, 2> handles{stop->get(), ping->get()};
        for (;;) {
            const auto outcome = sync.wait_any(handles, std::nullopt);
            if (outcome.kind != platform::WaitOutcome::Kind::Signalled || outcome.index == 0) return;
            if (!(*pong)->set()) return;
        }
    });
    const std::array<platform::Waitable*, 1> back{pong->get()};
    for (auto _ : state) {
        if (!(*ping)->set()) {
            state.SkipWithError("set failed");
            break;
        }
        const auto outcome = sync.wait_any(back, std::nullopt);
        if (outcome.kind != platform::WaitOutcome::Kind::Signalled) {
            state.SkipWithError("wait failed");
            break;
        }
    }
    (void)(*stop)->set();
    echo.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["seconds_per_wake"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WaitAnyRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
