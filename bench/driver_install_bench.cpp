// The setup tool's output: finding the report at the end of 1 MiB of other lines, and running a
// real program that writes 8 MiB to standard error on the simulated machine.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver_install/windows/helper_report.h"
#include "platform/sim/sim_machine.h"

namespace {

using namespace ostrelle;

// Times the search on text built once beforehand. Each filler line carries the text's length so
// far, so the lines differ, and filling stops at the first length of 1,048,576 bytes or more.
void BM_FindReportAfterOneMebibyte(benchmark::State& state) {
    std::string output;
    while (output.size() < (1u << 20)) output += "[setup] copying driver files, step " + std::to_string(output.size()) + "\r\n";
    // The report comes after all the filler, so a search from the front has to get past the whole
    // mebibyte.
    output += R"({"ok":true,"status":"installed","driverInstalled":true,"exitCode":0,"rebootRequired":false})";
    output += "\n";
    for (auto _ : state) {
        auto report = driver_install::find_helper_report(output);
        if (!report) state.SkipWithError("no report found");
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_FindReportAfterOneMebibyte)->Unit(benchmark::kMillisecond);

// Each iteration starts the helper, collects its output and waits for its end, so process start-up
// is part of the time.
void BM_DrainEightMebibytes(benchmark::State& state) {
    auto machine = platform::sim::SimMachine::create(base::steady_clock());
    if (!machine) {
        state.SkipWithError(machine.error().chain().c_str());
        return;
    }
    const auto helper = (*machine)->root() / "helper";
    // The runner is given a path inside the simulated machine's root, so the helper is copied
    // there first.
    std::filesystem::copy_file(OSTRELLE_FAKE_HELPER, helper);
    const std::vector<std::string> arguments{"--err-bytes", std::to_string(8 << 20), "--out", "{}"};
    for (auto _ : state) {
        auto ran = (*machine)->platform().process_runner.run(helper, arguments);
        // The size must be exactly 8,388,608 bytes, so lost or cut output ends the benchmark with
        // an error instead of a flattering speed.
        if (!ran || ran->standard_error.size() != (8u << 20)) state.SkipWithError("the run failed");
        benchmark::DoNotOptimize(ran);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_DrainEightMebibytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
