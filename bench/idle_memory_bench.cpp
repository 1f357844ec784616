// The program's footprint at rest: `ostrelle` on a simulated machine (a microphone, the driver, no
// recording application), measured once its engine is ready and nothing has asked for audio, then
// ended as a termination signal ends it. Prints figures only. Takes and ignores Google Benchmark's
// options, so that it runs beside the other benchmarks.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// After the engine reports ready: the start-up's one-off work has settled.
constexpr auto kSettle = 1s;

// The kB figure of `key` in a /proc status-style text.
std::optional<long> field_kb(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

void show(const char* name, std::optional<long> kb) {
    if (kb) {
        std::printf("%-28s %8.1f MiB\n", name, static_cast<double>(*kb) / 1024.0);
    } else {
        std::printf("%-28s %8s\n", name, "n/a");
    }
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    using ostrelle::testing::read_text;
    auto program = ostrelle::testing::start_program(OSTRELLE_BENCH_PROGRAM, OSTRELLE_BENCH_ORT_LIBRARY,
                                                    fs::temp_directory_path());
    if (!program) {
        std::fprintf(stderr, "bench_idle_memory: %s\n", program.error().chain().c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto ready = program->wait_until_ready(60s); !ready) {
        std::fprintf(stderr, "bench_idle_memory: %s\n", ready.error().chain().c_str());
        return 1;
    }
    const long long ready_after = ms_since(started);
    std::this_thread::sleep_for(kSettle);

    const fs::path proc = fs::path("/proc") / std::to_string(program->child.id());
    const std::string status = read_text(proc / "status");
    const std::string rollup = read_text(proc / "smaps_rollup");
    std::printf("ostrelle at rest (ready after %lld ms, measured %lld ms later)\n", ready_after,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kSettle).count()));
    show("resident (VmRSS)", field_kb(status, "VmRSS"));
    show("resident peak (VmHWM)", field_kb(status, "VmHWM"));
    show("private dirty", field_kb(rollup, "Private_Dirty"));
    show("virtual (VmSize)", field_kb(status, "VmSize"));
    std::printf("%-28s %8ld\n", "threads", field_kb(status, "Threads").value_or(-1));

    const auto asked = std::chrono::steady_clock::now();
    auto code = program->terminate(10s);
    if (!code || *code != 0) {
        std::fprintf(stderr, "bench_idle_memory: the program's exit: %s\n%s\n",
                     code ? std::to_string(*code).c_str() : code.error().chain().c_str(),
                     read_text(program->output).c_str());
        return 1;
    }
    std::printf("%-28s %8lld ms\n", "exit after SIGTERM", ms_since(asked));
    std::error_code ec;
    fs::remove_all(program->dir, ec);
    return 0;
}
