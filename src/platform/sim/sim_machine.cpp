#include "platform/sim/sim_machine.h"

#include "platform/sim/sim_host_audio.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

namespace ostrelle::platform::sim {

namespace {

base::Result<std::filesystem::path> make_temporary_root() {
    std::error_code ec;
    const auto base_dir = std::filesystem::temp_directory_path(ec);
    if (ec) return base::fail(base::Error(ec.message()).context("no temporary folder"));
    std::string pattern = (base_dir / "ostrelle-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return base::fail("cannot create a temporary machine root in " + base_dir.string());
    }
    return std::filesystem::path(pattern);
}

}  // namespace

base::Result<std::unique_ptr<SimMachine>> SimMachine::create(base::Clock& clock, SimConfig config) {
    const bool owns_root = config.root.empty();
    if (owns_root) {
        auto root = make_temporary_root();
        if (!root) return base::fail(root.error());
        config.root = *root;
    }
    // Before the machine: a file that cannot be written or a host device that is missing ends
    // the start with its reason instead of a machine that is silently deaf.
    if (auto connected = connect_outside_audio(config.audio, config.host_sound); !connected) {
        if (owns_root) {
            std::error_code ignored;
            std::filesystem::remove_all(config.root, ignored);
        }
        return base::fail(connected.error().context("cannot connect the simulated machine's audio devices"));
    }
    std::unique_ptr<SimMachine> machine(new SimMachine(clock, config, owns_root));
    machine->driver_.set_recording_file(config.recording_file);
    if (auto driver = machine->driver_.status(); !driver) {
        return base::fail(driver.error().context("cannot install the simulated machine's driver"));
    }
    if (auto prepared = machine->paths_.prepare(); !prepared) {
        return base::fail(prepared.error().context("cannot prepare the simulated machine's folders"));
    }
    return machine;
}

SimMachine::SimMachine(base::Clock& clock, const SimConfig& config, bool owns_root)
    : clock_(clock),
      sync_(clock, faults_, config.high_resolution_timer),
      mmcss_(faults_, config.mmcss_available),
      libraries_(faults_),
      environment_(faults_, config.environment),
      paths_(faults_, config.root),
      registry_(faults_),
      processes_(clock, faults_),
      driver_(clock, sync_, faults_, config.driver_installed),
      files_(faults_),
      threads_(faults_),
      installer_(faults_, paths_),
      audio_(clock, faults_, driver_, config.audio),
      session_(clock),
      input_(faults_),
      sound_(faults_),
      process_runner_(clock, faults_, paths_.root()),
      owns_root_(owns_root),
      platform_{clock_,     sync_,     mmcss_,              libraries_, environment_, paths_,    registry_,
                processes_, driver_.device_io(), files_,     threads_,     installer_,   audio_,    input_,
                sound_,     process_runner_} {}

SimMachine::~SimMachine() {
    // The program never joins some of its threads (they end when their last channel goes), so one
    // may still be on its way out, using this machine, when a test drops the machine.
    if (!threads_.await_ended({}, std::chrono::seconds(10))) {
        std::fprintf(stderr, "simulated machine: %zu of its threads still run as it ends\n", threads_.running());
    }
    if (owns_root_) {
        std::error_code ignored;
        std::filesystem::remove_all(paths_.root(), ignored);
    }
}

}  // namespace ostrelle::platform::sim
