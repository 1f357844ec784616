/*
 * Answers a program run either from a stored script or by starting a real file on the host. run()
 * records the request, looks for a script under the exact path, asks the faults for a refusal, and
 * only then plays the script or calls run_host_process(). The mutex covers the script map and the
 * run list, not the run itself.
 */
#include "platform/sim/sim_process_runner.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/utf.h"
#include "platform/sim/host_process.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

// Whether `path` lies inside `root`, after both are made absolute and normal.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    std::error_code ec;
    const auto full = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    // Whole path components are compared: for root /m, /m/a is inside, /m2/a differs at its first
    // name, and /m itself is refused because nothing of the path is left over.
    const auto [root_end, path_at] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    return root_end == base.end() && path_at != full.end();
}

}  // namespace

SystemResult<ProcessOutput> SimProcessRunner::run(const std::filesystem::path& program,
                                                  std::span<const std::string> arguments) {
    // Copied under the lock and played after it is released, so an effect or program may call
    // script() or runs() without deadlocking.
    std::optional<ScriptedProgram> scripted;
    {
        std::lock_guard<std::mutex> g(mutex_);
        runs_.push_back(ProcessRun{program, {arguments.begin(), arguments.end()}});
        if (const auto it = scripts_.find(program); it != scripts_.end()) scripted = it->second;
    }
    if (auto code = faults_.take(kRun, base::path_text(program))) return errors::failure(*code);

    if (scripted) {
        if (scripted->duration.count() > 0) clock_.sleep_for(scripted->duration);
        if (scripted->effect) scripted->effect();
        if (scripted->program) return scripted->program(arguments);
        return ProcessOutput{scripted->exit_code, scripted->standard_output, scripted->standard_error};
    }
    // Only the machine's own files are programs of the machine.
    std::error_code ec;
    if (!program.is_absolute() || !is_under(program, root_) || !std::filesystem::is_regular_file(program, ec)) {
        return errors::failure(errors::kFileNotFound);
    }
    return run_host_process(program, arguments);
}

void SimProcessRunner::script(const std::filesystem::path& program, ScriptedProgram script) {
    std::lock_guard<std::mutex> g(mutex_);
    scripts_[program] = std::move(script);
}

std::vector<ProcessRun> SimProcessRunner::runs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return runs_;
}

}  // namespace ostrelle::platform::sim
