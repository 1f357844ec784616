#include "support/quiescence.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ostrelle::testing {
namespace {

// The state letter of one thread (third field of its stat line; the name before it may hold
// spaces and parentheses, so it is found after the last ')').
char thread_state(const std::filesystem::path& task) {
    std::ifstream stat(task / "stat");
    std::string line;
    if (!std::getline(stat, line)) return 'X';  // already gone
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 'X';
    return line[close + 2];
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
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        quiet = any_runnable(self) ? 0 : quiet + 1;
        if (quiet >= 3) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

}  // namespace ostrelle::testing
