// Matching a command name against the whole table: time per lookup and the allocations the
// calling thread makes per lookup (counter "allocs", which should read 0).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "support/alloc_counter.h"

namespace {

using ostrelle::commands::command_table;
using ostrelle::commands::find_command;
using ostrelle::testing::AllocationCount;

// Every registered name, plus misses of the same lengths, looked up in turn.
void BM_FindCommand(benchmark::State& state) {
    std::vector<std::string> names;
    for (const auto& spec : command_table()) names.emplace_back(spec.name);
    const bool misses = state.range(0) != 0;
    if (misses)
        for (auto& name : names) name.back() = '#';
    std::size_t i = 0;
    std::size_t found = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        const auto* spec = find_command(names[i]);
        found += spec != nullptr;
        benchmark::DoNotOptimize(spec);
        i = (i + 1) % names.size();
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations.allocations()), benchmark::Counter::kAvgIterations);
    state.counters["names"] = static_cast<double>(names.size());
    state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindCommand)->Arg(0)->Arg(1)->ArgNames({"misses"});

}  // namespace

BENCHMARK_MAIN();
