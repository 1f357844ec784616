/*
 * Sets up a simulated machine and runs corvane and vantrel against it in process. The constructor
 * creates the machine on the test's manual clock, layers SimSetup over it, fills in devices and
 * driver as the options ask, and registers the programs last. After that, a run of corvane works
 * on the shared machine state, and the setters and readers reach that same state through the
 * session, device tree and driver. Anything a test wants to influence must therefore be set before
 * the run.
 */
#include "setup_machine.h"

#include "vantrel/core/vantrel_main.h"

namespace ostrelle::testing {

platform::sim::SimAudioDevice audio_device(std::string name, platform::AudioFlow flow) {
    platform::sim::SimAudioDevice device;
    device.name = std::move(name);
    device.flow = flow;
    // Only capture devices get this mono format; a render device keeps the default config of
    // SimAudioDevice.
    if (flow == platform::AudioFlow::Capture) device.config = {48000, 1, platform::SampleFormat::I16, std::nullopt};
    return device;
}

SetupMachine::SetupMachine(Options options) {
    platform::sim::SimConfig config;
    auto made = SimMachine::create(clock_, std::move(config));
    if (!made) throw std::runtime_error(made.error().chain());
    machine_ = std::move(*made);
    // SimSetup is built on *machine_, so the header declares setup_ after machine_ and it is
    // destroyed first.
    setup_ = std::make_unique<SimSetup>(*machine_);
    if (options.audio_devices) {
        auto& audio = machine_->audio();
        microphone = audio.add_device(audio_device("Microphone (USB)", platform::AudioFlow::Capture));
        speakers = audio.add_device(audio_device("Speakers (USB)", platform::AudioFlow::Render));
        // The wave names are held apart from the audio endpoints, so they are filled in by hand
        // with the same two names.
        machine_->device_tree().with([](auto& data) {
            data.wave.in = {u"Microphone (USB)"};
            data.wave.out = {u"Speakers (USB)"};
        });
    }
    if (options.driver_installed) {
        if (auto installed = machine_->driver().install(); !installed) throw std::runtime_error(installed.error().chain());
        if (auto recorded = setup_->record_installed_package(corvane::sim::package_inf(), corvane::sim::driver_image_stand_in());
            !recorded) {
            throw std::runtime_error(recorded.error().chain());
        }
    }
    corvane::sim::register_setup_programs(*setup_, corvane::sim::linux_payload());
}

std::uint32_t run_vantrel(SimSetup& setup, setup::sim::SimProcess& process) {
    auto seams = setup.seams_for(process);
    vantrel::VantrelSystem system{seams->boxes(), seams->setup_api(), seams->services(),
                                  seams->files(), seams->wave(),      seams->timing()};
    return static_cast<std::uint32_t>(vantrel::vantrel_main(system));
}

CorvaneRun SetupMachine::corvane(const std::vector<std::string>& arguments) {
    setup::sim::SimProcess process;
    CorvaneRun run;
    run.exit_code = corvane::sim::run_corvane(*setup_, arguments, process);
    run.out = std::move(process.out);
    run.err = std::move(process.err);
    return run;
}

void SetupMachine::set_user_elevated(bool elevated) {
    machine_->session().with([&](auto& data) { data.user_elevated = elevated; });
}

void SetupMachine::set_prompt(platform::sim::SimSession::Prompt prompt, std::uint32_t failure) {
    machine_->session().with([&](auto& data) {
        data.prompt = prompt;
        data.prompt_failure = failure;
    });
}

void SetupMachine::replace_program(const std::string& name, setup::sim::SimProgram program) {
    setup_->add_program(name, std::move(program));
}

void SetupMachine::script_elevated_child(std::uint32_t code, std::function<void(SimMachine&)> effect) {
    // Only the registered program is replaced: SetupMachine::corvane calls run_corvane directly,
    // so the user's copy still runs the real code and just the child it launches is scripted. The
    // captures are copies because the program outlives this call.
    replace_program("corvane", [code, effect](SimSetup& s, setup::sim::SimProcess&) {
        if (effect) effect(s.machine());
        return code;
    });
}

bool SetupMachine::interface_present() {
    const auto& g = setup::kInterfaceClass;
    return machine_->driver().device_io().find_interface({g.data1, g.data2, g.data3, g.data4}).has_value();
}

std::vector<platform::sim::SimDeviceTree::Node> SetupMachine::nodes() {
    // The lambda returns by value, so the caller holds a copy that later runs don't change.
    return machine_->device_tree().with([](auto& data) { return data.nodes; });
}

std::vector<platform::sim::SimSession::Launch> SetupMachine::launches() {
    return machine_->session().with([](auto& data) { return data.launches; });
}

std::vector<platform::sim::SimSession::Box> SetupMachine::boxes() {
    return machine_->session().with([](auto& data) { return data.boxes; });
}

bool SetupMachine::staging_left() {
    const auto folder = setup_->host_path(u"C:\\ProgramData");
    // is_empty throws on a missing path, so existence is tested first; a missing folder counts as
    // nothing left.
    return std::filesystem::exists(folder) && !std::filesystem::is_empty(folder);
}

}  // namespace ostrelle::testing
