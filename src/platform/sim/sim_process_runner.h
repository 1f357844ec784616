// The simulated machine's program runs. A path can be scripted (what the program prints, its exit
// code, how long it runs on the machine's clock, and what it changes in the machine, such as
// installing the driver); any other path that names a real file under the machine's root is run on
// the Linux host (host_process.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/process_runner.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

struct ScriptedProgram {
    std::string standard_output;
    std::string standard_error;
    std::int32_t exit_code = 0;
    // How long the run takes on the machine's clock.
    std::chrono::milliseconds duration{0};
    // Runs once the time has passed, before the run returns: what the program does to the machine.
    std::function<void()> effect;
    // A program of the machine run in-process with the run's arguments: its output replaces the
    // fixed output above.
    std::function<ProcessOutput(std::span<const std::string> arguments)> program;
};

struct ProcessRun {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};

class SimProcessRunner final : public ProcessRunner {
public:
    // Fault key (faults.h), subject the program's path as given: the start is refused with the code.
    static constexpr FaultKey kRun{"process.run"};

    SimProcessRunner(base::Clock& clock, Faults& faults, std::filesystem::path root)
        : clock_(clock), faults_(faults), root_(std::move(root)) {}

    SystemResult<ProcessOutput> run(const std::filesystem::path& program,
                                    std::span<const std::string> arguments) override;

    // From now on, runs of `program` (compared as given) play `script` instead of starting anything.
    void script(const std::filesystem::path& program, ScriptedProgram script);
    // Every run asked for so far, refused ones included, oldest first.
    std::vector<ProcessRun> runs() const;

private:
    base::Clock& clock_;
    Faults& faults_;
    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, ScriptedProgram> scripts_;
    std::vector<ProcessRun> runs_;
};

}  // namespace ostrelle::platform::sim
