// The level emitter's 50 ms tick fanned out to three connected windows (main and guide with the
// metrics, the widget with the level) through the real shell core: the cost of one tick, and that
// cost as a share of one core at one tick per 50 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "app/level_emitter.h"
#include "platform/shell/sim/test_shell.h"

namespace {

using namespace ostrelle;

void BM_LevelFanOutToThreeWindows(benchmark::State& state) {
    platform::shell::sim::TestShell shell;
    shell.start();
    platform::shell::WindowConfig widget;
    widget.label = "widget";
    widget.page = "widget.html";
    widget.visible = false;
    if (!shell.core->create_window(widget)) {
        state.SkipWithError("no widget window");
        return;
    }
    std::atomic<std::uint64_t> delivered{0};
    for (const char* label : {"main", "guide", "widget"}) {
        shell.core->connected(label, [&](std::string_view, const base::Json&) {
            delivered.fetch_add(1, std::memory_order_relaxed);
            return true;
        });
    }
    app::LevelEmitterContext context{shell.core, std::make_shared<state::VisualizationConsumers>(7),
                                     std::make_shared<std::atomic<float>>(0.42f),
                                     std::make_shared<audio::visualization::MetricsCell>()};
    app::LevelEmitter emitter(context);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) emitter.tick();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began;
    shell.settle();
    state.counters["events_delivered"] = static_cast<double>(delivered.load());
    // One tick per 50 ms: the share of a core in percent is the time per tick x 20 per second x 100.
    if (state.iterations() > 0) {
        state.counters["core_share_pct"] = spent.count() / static_cast<double>(state.iterations()) * 20.0 * 100.0;
    }
}
BENCHMARK(BM_LevelFanOutToThreeWindows)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
