#include "support/quiescence.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ostrelle::testing {
namespace {

// The state letter of one thread (third field of its stat line; the name before it may hold
// spaces and parentheses, so it is found after the last ')'). A road test reads these thousands
// of times a second of machine time, so without a stream's allocations.
char thread_state(const std::filesystem::path& task) {
    std::FILE* stat = std::fopen((task / "stat").c_str(), "rb");
    if (stat == nullptr) return 'X';  // already gone
    char line[512];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    line[n] = '\0';
    const char* close = std::strrchr(line, ')');
    if (close == nullptr || close + 2 >= line + n) return 'X';
    return close[2];
}

// Whether any thread other than the caller is running or waiting for a processor.
bool any_runnable(const std::string& self) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        if (thread_state(task.path()) == 'R') return true;
    }
    return false;
}

}  // namespace

bool wait_until_quiet(std::chrono::milliseconds limit) {
    // "/proc/thread-self" names "<pid>/task/<tid>" of the calling thread.
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/thread-self", ec).filename().string();
    // The pauses between looks are short; left alone the kernel stretches each by 50 µs. (The
    // setting is the main thread's, where the tests run; set once, not at every wait.)
    static const bool slack_set = static_cast<bool>(std::ofstream("/proc/self/timerslack_ns") << 1);
    (void)slack_set;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        quiet = any_runnable(self) ? 0 : quiet + 1;
        if (quiet >= 3) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
}

}  // namespace ostrelle::testing
