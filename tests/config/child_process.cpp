/*
 * Runs a program in the background through the shell and learns about it from two small files in a
 * temporary folder of its own. The constructor launches the script and blocks until the pid file
 * is complete; wait() polls the status file in the same way and keeps the result in status_. Once
 * status_ is set, kill() sends nothing and wait() answers from memory. The destructor looks at
 * status_ to decide whether the program must still be killed and awaited before the folder is
 * removed.
 */
#include "child_process.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ostrelle::testing {

namespace {

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds \'
// and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Reads a number the shell wrote, once the line is complete.
std::optional<long> read_number(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    // Reaching the end before a newline sets eof, so "12" seen while "1234\n" is being written is
    // not taken for the number.
    if (!std::getline(in, line) || in.eof()) return std::nullopt;
    return std::stol(line);
}

std::optional<long> await_number(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto n = read_number(file)) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    // The clock value separates test processes, the counter separates children within one process.
    folder_ = std::filesystem::temp_directory_path() /
              ("ostrelle-child-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
               std::to_string(counter++));
    std::filesystem::create_directories(folder_);
    std::string command = quoted(program);
    for (const auto& arg : args) command += " " + quoted(arg);
    const std::string pid_file = quoted((folder_ / "pid").string());
    const std::string status_file = quoted((folder_ / "status").string());
    // The subshell is the program's parent: it records the pid, then the exit status.
    const std::string script =
        "( " + command + " & echo $! > " + pid_file + "; wait $!; echo $? > " + status_file + " ) >/dev/null 2>&1 &";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("could not start " + program);
    const auto pid = await_number(folder_ / "pid");
    if (!pid) throw std::runtime_error("no process id for " + program);
    pid_ = *pid;
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill();
        wait();
    }
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
}

void ChildProcess::kill() {
    // After the program has ended its pid may belong to another process, so no signal may be sent.
    if (status_) return;
    const std::string command = "kill -KILL " + std::to_string(pid_) + " 2>/dev/null";
    [[maybe_unused]] const int rc = std::system(command.c_str());
}

int ChildProcess::wait() {
    if (!status_) {
        const auto status = await_number(folder_ / "status");
        if (!status) throw std::runtime_error("the child did not end");
        status_ = static_cast<int>(*status);
    }
    return *status_;
}

}  // namespace ostrelle::testing
