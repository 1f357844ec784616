// The simulated Windows machine that the Linux build runs on. It is a composition of one part per
// facility (one file each); the sim implementations of the platform interfaces read and change it,
// and tests build one in code, drive its Clock and inject faults through faults().
#pragma once

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "platform/platform.h"
#include "platform/sim/faults.h"
#include "platform/sim/host_sound.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_device_tree.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_environment.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_installer.h"
#include "platform/sim/sim_input.h"
#include "platform/sim/sim_libraries.h"
#include "platform/sim/sim_mmcss.h"
#include "platform/sim/sim_paths.h"
#include "platform/sim/sim_process_runner.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_sound.h"
#include "platform/sim/sim_session.h"
#include "platform/sim/sim_sync.h"
#include "platform/sim/sim_threads.h"

namespace ostrelle::platform::sim {

// What a machine is made of; the description file (description.h) fills it for programs.
struct SimConfig {
    // The folder that holds the machine's files. Empty: a fresh temporary folder that the machine
    // removes when it ends.
    std::filesystem::path root;
    bool high_resolution_timer = true;
    bool mmcss_available = true;
    EnvironmentMap environment;
    // Whether the virtual audio driver is installed (sim_driver.h); one machine at a time per process.
    bool driver_installed = false;
    // The WAV file the recording applications started by SimDriver::start_recording() write
    // what they record to (the second one to "<name>-2.wav", ...); empty: none is written.
    std::filesystem::path recording_file;
    // The audio devices it starts with (sim_audio.h); none unless asked.
    SimAudio::Setup audio;
    // The host's sound devices, for devices that name one (host_sound.h); null: the host's ALSA.
    std::shared_ptr<HostSound> host_sound;
};

class SimMachine {
public:
    static base::Result<std::unique_ptr<SimMachine>> create(base::Clock& clock, SimConfig config = {});
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    // Every facility of this machine, as the program sees them.
    Platform& platform() { return platform_; }

    base::Clock& clock() { return clock_; }
    Faults& faults() { return faults_; }
    SimSync& sync() { return sync_; }
    SimMmcss& mmcss() { return mmcss_; }
    SimLibraries& libraries() { return libraries_; }
    SimEnvironment& environment() { return environment_; }
    SimPaths& paths() { return paths_; }
    SimRegistry& registry() { return registry_; }
    SimProcesses& processes() { return processes_; }
    SimDriver& driver() { return driver_; }
    SimFiles& files() { return files_; }
    SimThreads& threads() { return threads_; }
    SimInstaller& installer() { return installer_; }
    SimAudio& audio() { return audio_; }
    // The device tree, driver store and services; the user's session (sim_device_tree.h, sim_session.h).
    SimDeviceTree& device_tree() { return device_tree_; }
    SimSession& session() { return session_; }
    SimInput& input() { return input_; }
    SimSound& sound() { return sound_; }
    SimProcessRunner& process_runner() { return process_runner_; }
    const std::filesystem::path& root() const { return paths_.root(); }

private:
    SimMachine(base::Clock& clock, const SimConfig& config, bool owns_root);

    base::Clock& clock_;
    Faults faults_;
    SimSync sync_;
    SimMmcss mmcss_;
    SimLibraries libraries_;
    SimEnvironment environment_;
    SimPaths paths_;
    SimRegistry registry_;
    SimProcesses processes_;
    SimDriver driver_;
    SimFiles files_;
    SimThreads threads_;
    SimInstaller installer_;
    SimAudio audio_;
    SimDeviceTree device_tree_;
    SimSession session_;
    SimInput input_;
    SimSound sound_;
    SimProcessRunner process_runner_;
    bool owns_root_;
    Platform platform_;
};

}  // namespace ostrelle::platform::sim
