// The program's footprint at rest: `ostrelle` on a simulated machine (a microphone, the driver, no
// recording application), measured once its engine is ready and nothing has asked for audio, then
// ended as a termination signal ends it. Prints figures only. Takes and ignores Google Benchmark's
// options, so that it runs beside the other benchmarks.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/host_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;
constexpr auto kExitLimit = 10s;
// After the engine reports ready: the start-up's one-off work (first page loads, the models' warm-up)
// has settled.
constexpr auto kSettle = 1s;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The kB figure of `key` in a /proc status-style text.
std::optional<long> field_kb(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(key + ":")) continue;
        return std::stol(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::optional<fs::path> find_log(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == "ostrelle.log") return it->path();
    }
    return std::nullopt;
}

bool engine_ready(const fs::path& root) {
    const auto log = find_log(root);
    return log && read_text(*log).find("Audio engine status changed status=Ready") != std::string::npos;
}

int fail(const std::string& what, const fs::path& output) {
    std::fprintf(stderr, "bench_idle_memory: %s\n%s\n", what.c_str(), read_text(output).c_str());
    return 1;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("ostrelle-idle-" + std::to_string(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    std::ofstream(dir / "machine.json") << R"json({"root": "machine", "driver": {"installed": true}, "audio": {"devices": [
      {"name": "Microphone (Bench USB)", "flow": "capture", "rate": 48000, "channels": 1, "format": "I16",
       "source": {"kind": "noise", "amplitude": 0.1, "seed": 7}},
      {"name": "Speakers (Bench USB)", "flow": "render", "format": "F32"}]}})json";
    const fs::path control = dir / "control.json";
    const fs::path output = dir / "output.txt";
    const std::vector<std::string> arguments{"--test-control=" + control.string()};
    auto child = ostrelle::platform::sim::HostChild::start(
        OSTRELLE_BENCH_PROGRAM, arguments,
        {{"OSTRELLE_SIM", (dir / "machine.json").string()}, {"ORT_DYLIB_PATH", OSTRELLE_BENCH_ORT_LIBRARY},
         {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
        output);
    if (!child) return fail("the program did not start: " + child.error().text(), output);

    const auto started = std::chrono::steady_clock::now();
    while (!(fs::exists(control) && fs::file_size(control) > 0 && engine_ready(dir))) {
        if (!child->running()) return fail("the program ended during start-up", output);
        if (std::chrono::steady_clock::now() - started > kStartLimit) return fail("the program never became ready", output);
        std::this_thread::sleep_for(20ms);
    }
    const auto ready_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::this_thread::sleep_for(kSettle);

    const fs::path proc = fs::path("/proc") / std::to_string(child->id());
    const std::string status = read_text(proc / "status");
    const std::string rollup = read_text(proc / "smaps_rollup");
    const auto show = [](const char* name, std::optional<long> kb) {
        if (kb) {
            std::printf("%-28s %8.1f MiB\n", name, static_cast<double>(*kb) / 1024.0);
        } else {
            std::printf("%-28s %8s\n", name, "n/a");
        }
    };
    std::printf("ostrelle at rest (ready after %lld ms, measured %lld ms later)\n",
                static_cast<long long>(ready_after.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kSettle).count()));
    show("resident (VmRSS)", field_kb(status, "VmRSS"));
    show("resident peak (VmHWM)", field_kb(status, "VmHWM"));
    show("private dirty", field_kb(rollup, "Private_Dirty"));
    show("virtual (VmSize)", field_kb(status, "VmSize"));
    const auto threads = field_kb(status, "Threads");
    std::printf("%-28s %8ld\n", "threads", threads.value_or(-1));

    if (auto asked = child->request_termination(); !asked) return fail("SIGTERM failed: " + asked.error().text(), output);
    const auto asked_at = std::chrono::steady_clock::now();
    while (child->running()) {
        if (std::chrono::steady_clock::now() - asked_at > kExitLimit) return fail("the program did not end after SIGTERM", output);
        std::this_thread::sleep_for(10ms);
    }
    const auto code = child->wait();
    if (!code || *code != 0) return fail("the program ended with " + (code ? std::to_string(*code) : code.error().text()), output);
    std::printf("%-28s %8lld ms\n", "exit after SIGTERM",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_at).count()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
