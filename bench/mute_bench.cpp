// A mute round trip (mute, then unmute) through mute control with an endpoint that answers at
// once: without saving, and with config.toml loaded and written each time.
#include <benchmark/benchmark.h>

#include "mute_control/mute_fakes.h"

namespace {

using namespace ostrelle;
using namespace ostrelle::mute_control;

void BM_MuteRoundTrip(benchmark::State& state) {
    const bool persist = state.range(0) != 0;
    auto machine = platform::sim::SimMachine::create(base::steady_clock());
    if (!machine) {
        state.SkipWithError(machine.error().chain().c_str());
        return;
    }
    config::ConfigStore store((*machine)->platform().files);
    const auto dir = (*machine)->root() / "data";
    std::filesystem::create_directories(dir);
    MuteState mute_state;
    testing::FakeShell shell;
    testing::FakeEngine engine;
    testing::FakeEndpoint endpoint;
    MuteControl control{mute_state, shell, engine, endpoint, store, dir, (*machine)->platform().sound};
    for (auto _ : state) {
        if (!apply_mute(control, MuteAction::Mute, MuteSource::MainUi, persist) ||
            !apply_mute(control, MuteAction::Unmute, MuteSource::MainUi, persist)) {
            state.SkipWithError("a change failed");
            return;
        }
    }
}
BENCHMARK(BM_MuteRoundTrip)->Arg(0)->Arg(1)->ArgName("persist")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
