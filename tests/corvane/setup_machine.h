// A simulated machine with corvane and vantrel installed as programs, for the tests of both tools:
// the driver installed or not, a user's microphone and speakers as the audio defaults, and helpers
// to run corvane as the user does and to read what it printed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "corvane/sim/sim_programs.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "setup_common/identity.h"
#include "setup_common/sim/sim_setup.h"
#include "setup_common/text16.h"

namespace ostrelle::testing {

using platform::sim::SimMachine;
using setup::sim::SimSetup;
using setup::sim::SimSetupFaults;

// An active endpoint of the machine's audio.
platform::sim::SimAudioDevice audio_device(std::string name, platform::AudioFlow flow);

// The real driver manager in `process` (what the registered "vantrel" program does).
std::uint32_t run_vantrel(SimSetup& setup, setup::sim::SimProcess& process);

struct CorvaneRun {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
    // The printed line without its line feed.
    std::string line() const { return out.empty() ? out : out.substr(0, out.size() - 1); }
};

class SetupMachine {
public:
    struct Options {
        bool driver_installed = false;
        bool audio_devices = true;  // a microphone and speakers, defaults of every role
    };

    explicit SetupMachine(Options options);
    SetupMachine() : SetupMachine(Options{}) {}

    SimMachine& machine() { return *machine_; }
    SimSetup& setup() { return *setup_; }
    platform::sim::Faults& faults() { return machine_->faults(); }
    base::ManualClock& clock() { return clock_; }

    // corvane as the user starts it (token of the user's session).
    CorvaneRun corvane(const std::vector<std::string>& arguments);
    void set_user_elevated(bool elevated);
    void set_prompt(platform::sim::SimSession::Prompt prompt, std::uint32_t failure = 1155);

    // Replaces a program: the images that start with its marker run `program` from now on.
    void replace_program(const std::string& name, setup::sim::SimProgram program);
    // A corvane child that only exits with `code` (and runs `effect` first).
    void script_elevated_child(std::uint32_t code, std::function<void(SimMachine&)> effect = nullptr);

    bool interface_present();
    std::vector<platform::sim::SimDeviceTree::Node> nodes();
    std::vector<platform::sim::SimSession::Launch> launches();
    std::vector<platform::sim::SimSession::Box> boxes();
    bool staging_left();  // anything under C:\ProgramData
    std::filesystem::path host(std::u16string_view windows_path) { return setup_->host_path(windows_path); }

    std::string microphone;  // the machine's own endpoints' ids
    std::string speakers;

private:
    base::ManualClock clock_;
    std::unique_ptr<SimMachine> machine_;
    std::unique_ptr<SimSetup> setup_;
};

}  // namespace ostrelle::testing
