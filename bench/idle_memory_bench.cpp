// The program at rest: `ostrelle` on a simulated machine (a microphone, the driver, no recording
// application), measured once its engine is ready and nothing has asked for audio; then again
// while a recording application (started through the program's test control) reads the virtual
// microphone; then ended as a termination signal ends it. Prints its memory and, per thread over a
// few seconds of each, the processor time and the wake-ups a second (voluntary and involuntary
// context switches); threads of the simulated machine (named "sim-...") are shown apart from the
// program's own. Prints figures only. Takes and ignores Google Benchmark's options, so that it runs
// beside the other benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program_process.h"
#include "base/json.h"
#include "platform/shell/server/bridge_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// After the engine reports ready: the start-up's one-off work has settled.
constexpr auto kSettle = 1s;
// How long the threads are watched.
constexpr auto kWatch = 5s;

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

struct ThreadSample {
    std::string name;
    unsigned long long cpu_ns = 0;    // time on a processor (schedstat)
    unsigned long long switches = 0;  // voluntary + involuntary context switches
};

unsigned long long status_count(const std::string& text, const std::string& key) {
    return static_cast<unsigned long long>(field_kb(text, key).value_or(0));
}

// Every thread of process `pid` by id.
std::map<std::string, ThreadSample> sample_threads(const fs::path& proc) {
    using ostrelle::testing::read_text;
    std::map<std::string, ThreadSample> threads;
    std::error_code ec;
    for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
        ThreadSample sample;
        sample.name = read_text(it->path() / "comm");
        while (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
        std::ifstream(it->path() / "schedstat") >> sample.cpu_ns;
        const std::string status = read_text(it->path() / "status");
        sample.switches = status_count(status, "voluntary_ctxt_switches") + status_count(status, "nonvoluntary_ctxt_switches");
        threads[it->path().filename().string()] = sample;
    }
    return threads;
}

bool machine_thread(const std::string& name) {
    return name.starts_with("sim-");
}

// Per thread alive at both samples: processor time as a share of one core, and wake-ups a second.
void show_threads(const std::map<std::string, ThreadSample>& before, const std::map<std::string, ThreadSample>& after,
                  double seconds) {
    struct Row {
        std::string name;
        double cpu_percent;
        double wakes;
    };
    std::vector<Row> rows;
    for (const auto& [tid, b] : after) {
        const auto a = before.find(tid);
        if (a == before.end()) continue;
        rows.push_back({b.name + " (" + tid + ")", static_cast<double>(b.cpu_ns - a->second.cpu_ns) / 1e7 / seconds,
                        static_cast<double>(b.switches - a->second.switches) / seconds});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.wakes > y.wakes; });
    for (const bool machine : {false, true}) {
        std::printf("%s threads over %.1f s:\n", machine ? "simulated machine's" : "program's", seconds);
        double cpu = 0.0;
        double wakes = 0.0;
        for (const Row& row : rows) {
            if (machine_thread(row.name) != machine) continue;
            std::printf("  %-34s %7.3f %% of a core %9.1f wake-ups/s\n", row.name.c_str(), row.cpu_percent, row.wakes);
            cpu += row.cpu_percent;
            wakes += row.wakes;
        }
        std::printf("  %-34s %7.3f %% of a core %9.1f wake-ups/s\n", "together", cpu, wakes);
    }
}

// Watches the threads for kWatch and prints them under `title`.
void watch_threads(const fs::path& proc, const char* title) {
    const auto began = std::chrono::steady_clock::now();
    const auto before = sample_threads(proc);
    std::this_thread::sleep_for(kWatch);
    const auto after = sample_threads(proc);
    const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%s\n", title);
    show_threads(before, after, watched);
}

// Starts a recording application on the program's simulated machine through its test control.
bool start_recording_application(const fs::path& dir) {
    using ostrelle::testing::read_text;
    namespace http = ostrelle::testing::http;
    const auto control = ostrelle::base::parse_json(read_text(dir / "control.json"));
    if (!control || !control->contains("port") || !control->contains("token")) return false;
    const auto port = (*control)["port"].get<std::uint16_t>();
    const auto token = (*control)["token"].get<std::string>();
    const auto result = ostrelle::testing::http_request(
        port, http::verb::post, "/__control/recording/start", "127.0.0.1:" + std::to_string(port),
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, "{}");
    if (result.status != 200) std::fprintf(stderr, "bench_idle_memory: recording/start: %u %s\n", result.status, result.body.c_str());
    return result.status == 200;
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

    watch_threads(proc, "at rest");

    if (!start_recording_application(program->dir)) return 1;
    std::this_thread::sleep_for(kSettle);
    watch_threads(proc, "while recording");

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
