/*
 * Makes corvane and vantrel runnable inside a simulated machine, with a payload built from the
 * embedded INF and generated marker bytes. Each program body asks the setup for seams bound to its
 * process, packs them into a system structure and calls the same core entry point as any other
 * build. install_into_machine ties it together: it records the installed package, registers the
 * programs, then scripts the machine's process runner to call run_corvane. Payload entries are
 * views, so the bytes behind them have static storage.
 */
#include "corvane/sim/sim_programs.h"

#include <array>
#include <fstream>

#include "corvane/core/corvane_main.h"
#include "corvane/core/driver_manager.h"
#include "setup_common/text16.h"
#include "vantrel/core/vantrel_main.h"

namespace ostrelle::corvane::sim {

// C linkage keeps the namespace out of the symbol names, so the embedded data can be linked by
// plain name.
extern "C" const unsigned char ostrelle_package_inf[];
extern "C" const unsigned long ostrelle_package_inf_size;

std::string_view package_inf() {
    // The array has no bound here, so the length has to come from the separate size symbol; no
    // terminating NUL is relied on.
    return {reinterpret_cast<const char*>(ostrelle_package_inf), ostrelle_package_inf_size};
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // Only a view: the text must outlive every use of the span.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string& stand_in(std::string_view program, std::string_view tail) {
    // Entries are never removed, and inserting into a std::map leaves existing nodes in place, so
    // returned references and views into them stay valid as more are made.
    static std::map<std::string, std::string, std::less<>> made;
    // The two parts are joined without a separator, so pairs must still differ once joined.
    const std::string key = std::string(program) + std::string(tail);
    auto it = made.find(key);
    if (it == made.end()) {
        it = made.emplace(key, setup::sim::SimSetup::program_marker(program) + std::string(tail)).first;
    }
    return it->second;
}

}  // namespace

std::string_view driver_image_stand_in() {
    return stand_in("lumaduct-x64", "the driver image of the simulated machine\n");
}

Payload linux_payload() {
    // Built on the first call and then reused. The paths and their order match the table in the
    // Windows entry point, so both builds present the same six entries.
    static const std::array<PayloadEntry, 6> entries = {{
        {"vantrel/x64/vantrel.exe", bytes_of(stand_in("vantrel", "driver manager, x64\n"))},
        {"vantrel/x86/vantrel.exe", bytes_of(stand_in("vantrel-x86", "driver manager, x86\n"))},
        {"driver/ostrelle_353e0825.inf", bytes_of(package_inf())},
        {"driver/ostrelle_353e0825.cat", bytes_of(stand_in("catalogue", "stands in for the signed catalogue\n"))},
        {"driver/x64/ostrelle_353e0825.sys", bytes_of(driver_image_stand_in())},
        {"driver/x86/ostrelle_353e0825.sys", bytes_of(stand_in("lumaduct-x86", "the 32-bit driver image\n"))},
    }};
    return entries;
}

std::u16string command_line_of(std::u16string_view program, const std::vector<std::string>& arguments) {
    // The program name is put between quotes as it stands, so it must not contain a quote itself;
    // only the arguments go through quote_argument. With no arguments the result is just the
    // quoted name.
    std::u16string line = u"\"" + std::u16string(program) + u"\"";
    for (const std::string& argument : arguments) line += u" " + quote_argument(setup::widen(argument));
    return line;
}

void register_setup_programs(setup::sim::SimSetup& setup, Payload payload) {
    // The payload is captured by value because the body runs later, after this function has
    // returned.
    setup.add_program("corvane", [payload](setup::sim::SimSetup& s, setup::sim::SimProcess& process) {
        // The seams belong to this one process and are declared before the system built from them,
        // so they last through the whole call.
        auto seams = s.seams_for(process);
        CorvaneSystem system{seams->console(), seams->elevation(), seams->children(), seams->staging(),
                             seams->audio(),   seams->setup_api(), seams->timing()};
        return static_cast<std::uint32_t>(corvane_main(system, payload));
    });
    setup.add_program("vantrel", [](setup::sim::SimSetup& s, setup::sim::SimProcess& process) {
        auto seams = s.seams_for(process);
        vantrel::VantrelSystem system{seams->boxes(),  seams->setup_api(), seams->services(),
                                      seams->files(), seams->wave(),      seams->timing()};
        return static_cast<std::uint32_t>(vantrel::vantrel_main(system));
    });
    const auto image = setup.host_path(kCorvaneImage);
    // An image that is already there is left untouched. A new one opens with the marker for
    // "corvane", the name registered above.
    if (!std::filesystem::exists(image)) {
        std::error_code ec;
        std::filesystem::create_directories(image.parent_path(), ec);
        std::ofstream(image, std::ios::binary) << setup::sim::SimSetup::program_marker("corvane") << "corvane\n";
    }
}

std::uint32_t run_corvane(setup::sim::SimSetup& setup, const std::vector<std::string>& arguments,
                          setup::sim::SimProcess& process, setup::Console* console) {
    // The process is described in full before seams_for is called with it.
    process.image = std::u16string(kCorvaneImage);
    process.command_line = command_line_of(u"corvane.exe", arguments);
    process.directory = u"C:\\Program Files\\Ostrelle";
    // Read at each run, so a change in the session's elevation takes effect the next time corvane
    // starts.
    process.elevated = setup.machine().session().with([](auto& data) { return data.user_elevated; });
    auto seams = setup.seams_for(process, console);
    CorvaneSystem system{seams->console(), seams->elevation(), seams->children(), seams->staging(),
                         seams->audio(),   seams->setup_api(), seams->timing()};
    return static_cast<std::uint32_t>(corvane_main(system, linux_payload()));
}

base::Status install_into_machine(platform::sim::SimMachine& machine) {
    // Never destroyed: the machine's process runner calls into it until the process ends.
    auto* setup = new setup::sim::SimSetup(machine);
    if (auto recorded = setup->record_installed_package(package_inf(), driver_image_stand_in()); !recorded) {
        return recorded;
    }
    register_setup_programs(*setup, linux_payload());
    platform::sim::ScriptedProgram corvane;
    corvane.program = [setup](std::span<const std::string> arguments) {
        // A fresh process for each start, so the output of one run cannot appear in the next; its
        // text is then moved into the result.
        setup::sim::SimProcess process;
        const std::uint32_t code = run_corvane(*setup, {arguments.begin(), arguments.end()}, process);
        return platform::ProcessOutput{static_cast<std::int32_t>(code), std::move(process.out), std::move(process.err)};
    };
    // The same host path at which register_setup_programs puts the image, so the file and the
    // scripted program coincide.
    machine.process_runner().script(setup->host_path(kCorvaneImage), std::move(corvane));
    return {};
}

}  // namespace ostrelle::corvane::sim
