// The embedded page set: its size, and how long the largest files take to decompress (every request
// decompresses afresh).
#include <algorithm>
#include <string>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/pages/page_set.h"

namespace pages = ostrelle::app::pages;

namespace {

// Returns pointers into the embedded set, not copies, so they are valid only as long as that set.
// Asking for more files than there are gives all of them.
std::vector<const pages::PageFile*> largest(std::size_t n) {
    std::vector<const pages::PageFile*> files;
    for (const pages::PageFile& f : pages::embedded_pages().files) files.push_back(&f);
    std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->size > b->size; });
    files.resize(std::min(n, files.size()));
    return files;
}

// The benchmark argument is a rank by uncompressed size, 0 being the largest file. Ranks 0 to 4
// are registered below, so the set must hold at least five files. The file is picked before the
// timed loop.
void BM_Decompress(benchmark::State& state) {
    const pages::PageFile* file = largest(5)[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(std::string(file->key));
    for (auto _ : state) {
        auto bytes = pages::decompress(*file);
        benchmark::DoNotOptimize(bytes);
    }
    // Throughput is counted in uncompressed bytes, the output of the decompression.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file->size));
}
BENCHMARK(BM_Decompress)->DenseRange(0, 4);

// One iteration decompresses every file once, so the reported time is for the full set.
void BM_DecompressWholeSet(benchmark::State& state) {
    for (auto _ : state) {
        for (const pages::PageFile& f : pages::embedded_pages().files) {
            auto bytes = pages::decompress(f);
            benchmark::DoNotOptimize(bytes);
        }
    }
}
BENCHMARK(BM_DecompressWholeSet);

}  // namespace

// Prints the sizes before the benchmarks run, which is why BENCHMARK_MAIN is not used. The
// percentage is what remains after compression: 1000 of 4000 bytes prints 25.0 %.
int main(int argc, char** argv) {
    std::size_t raw = 0;
    std::size_t packed = 0;
    for (const pages::PageFile& f : pages::embedded_pages().files) {
        raw += f.size;
        packed += f.compressed.size();
    }
    std::printf("page set: %zu files, %zu bytes, %zu bytes compressed (%.1f %%)\n", pages::embedded_pages().files.size(),
                raw, packed, 100.0 * static_cast<double>(packed) / static_cast<double>(raw));
    for (const pages::PageFile* f : largest(5)) {
        std::printf("  %-60s %8zu bytes, %8zu compressed\n", std::string(f->key).c_str(), f->size, f->compressed.size());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
