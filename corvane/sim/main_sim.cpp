// corvane on Linux: the same spine on the simulated machine that OSTRELLE_SIM describes, reporting
// on the real standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "corvane/sim/sim_programs.h"
#include "platform/sim/description.h"

namespace {

// Console on the host process's own stdout and stderr, handed to run_corvane so that the output
// does not stay in the SimProcess record.
class StdioConsole final : public ostrelle::setup::Console {
public:
    explicit StdioConsole(std::u16string line) : line_(std::move(line)) {}
    std::u16string command_line() override { return line_; }
    ostrelle::setup::OsStatus write_out(std::string_view utf8) override {
        // stdout is buffered, so a failure may show only at the flush; both steps are checked and
        // reported as the Windows error for a closed pipe.
        if (std::fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size() || std::fflush(stdout) != 0) {
            return ostrelle::setup::os_failure(ostrelle::setup::OsError{232, "The pipe is being closed."});
        }
        return {};
    }
    void write_err(std::string_view utf8) override {
        std::fwrite(utf8.data(), 1, utf8.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::u16string line_;
};

}  // namespace

int main(int argc, char** argv) {
    namespace sim = ostrelle::platform::sim;
    auto config = sim::config_from_environment(sim::host_process_environment());
    if (!config) {
        std::fprintf(stderr, "corvane: %s\n", config.error().chain().c_str());
        return 1;
    }
    auto machine = sim::SimMachine::create(ostrelle::base::steady_clock(), std::move(*config));
    if (!machine) {
        std::fprintf(stderr, "corvane: %s\n", machine.error().chain().c_str());
        return 1;
    }
    // Declared after the machine it refers to, so it is destroyed first.
    ostrelle::setup::sim::SimSetup setup(**machine);
    if (auto recorded = setup.record_installed_package(ostrelle::corvane::sim::package_inf(),
                                                       ostrelle::corvane::sim::driver_image_stand_in());
        !recorded) {
        std::fprintf(stderr, "corvane: %s\n", recorded.error().chain().c_str());
        return 1;
    }
    // Must come before run_corvane, so that the programs are already known to the setup when
    // corvane runs.
    ostrelle::corvane::sim::register_setup_programs(setup, ostrelle::corvane::sim::linux_payload());
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Built from the same name and arguments that run_corvane puts in process.command_line, so the
    // two command lines agree.
    StdioConsole console(ostrelle::corvane::sim::command_line_of(u"corvane.exe", arguments));
    ostrelle::setup::sim::SimProcess process;
    const std::uint32_t code = ostrelle::corvane::sim::run_corvane(setup, arguments, process, &console);
    // A Linux exit status carries only eight bits, so 3010 comes out as 194 (3010 - 11 * 256).
    return static_cast<int>(code & 0xFF);
}
