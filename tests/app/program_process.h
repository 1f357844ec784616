// The real `ostrelle` as a separate process on a simulated machine of its own (a noise microphone,
// the driver installed, no recording application), under test control so that no browser starts.
// For tests and benchmarks that watch the whole program from outside.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/sim/host_child.h"

namespace ostrelle::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ProgramProcess {
    std::filesystem::path dir;
    std::filesystem::path output;  // standard output and error
    platform::sim::HostChild child;

    // The program's log, wherever the machine keeps it; empty until it exists.
    std::string log() const {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "ostrelle.log") return read_text(it->path());
        }
        return {};
    }

    // Waits until the control file is written and the engine has reported ready.
    base::Status wait_until_ready(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const auto control = dir / "control.json";
        for (;;) {
            std::error_code ec;
            if (std::filesystem::file_size(control, ec) > 0 && !ec &&
                log().find("Audio engine status changed status=Ready") != std::string::npos) {
                return {};
            }
            if (!child.running()) return base::fail("the program ended during start-up:\n" + read_text(output));
            if (std::chrono::steady_clock::now() > end) return base::fail("the program never became ready:\n" + read_text(output));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // SIGTERM, then the exit code (128 + signal when a signal ended it).
    base::Result<int> terminate(std::chrono::milliseconds limit) {
        if (auto asked = child.request_termination(); !asked) return base::fail(asked.error().text());
        const auto end = std::chrono::steady_clock::now() + limit;
        while (child.running()) {
            if (std::chrono::steady_clock::now() > end) return base::fail("the program did not end after SIGTERM");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto code = child.wait();
        if (!code) return base::fail(code.error().text());
        return *code;
    }
};

// Starts `program` in a new folder under `parent`; `ort_library` is the ONNX Runtime it loads.
inline base::Result<ProgramProcess> start_program(const std::filesystem::path& program,
                                                  const std::filesystem::path& ort_library,
                                                  const std::filesystem::path& parent) {
    const auto dir = parent / ("ostrelle-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "machine.json") << R"json({"root": "machine", "driver": {"installed": true}, "audio": {"devices": [
      {"name": "Microphone (Test USB)", "flow": "capture", "rate": 48000, "channels": 1, "format": "I16",
       "source": {"kind": "noise", "amplitude": 0.1, "seed": 7}},
      {"name": "Speakers (Test USB)", "flow": "render", "format": "F32"}]}})json";
    const auto output = dir / "output.txt";
    const std::vector<std::string> arguments{"--test-control=" + (dir / "control.json").string()};
    auto child = platform::sim::HostChild::start(program, arguments,
                                                 {{"OSTRELLE_SIM", (dir / "machine.json").string()},
                                                  {"ORT_DYLIB_PATH", ort_library.string()},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}},
                                                 output);
    if (!child) return base::fail("the program did not start: " + child.error().text());
    return ProgramProcess{dir, output, std::move(*child)};
}

}  // namespace ostrelle::testing
