// The whole road on the simulated machine, as ostrelle starts it: a plain install loads the real
// driver (the program's device I/O finds its channel), keeps the user's audio defaults, and leaves
// no staging behind; a plain uninstall takes everything away again, so that the machine is as it
// was but for the Sound Mapper values the installation pinned.
#include <gtest/gtest.h>

#include <fstream>

#include "lumaduct/channel_contract.h"
#include "setup_machine.h"

namespace ostrelle::testing {
namespace {

struct MachineState {
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    // Key, value name and value bytes.
    std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>>> registry;
    std::vector<std::u16string> nodes;
    std::vector<std::u16string> store;
    std::vector<std::u16string> services;
    std::array<std::string, 6> defaults;
    bool driver = false;
};

MachineState state_of(SetupMachine& m) {
    MachineState state;
    for (const auto& item : std::filesystem::recursive_directory_iterator(m.machine().root())) {
        std::string content;
        if (item.is_regular_file()) {
            std::ifstream in(item.path(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        state.files.emplace_back(item.path().lexically_relative(m.machine().root()).generic_string(), content);
    }
    std::sort(state.files.begin(), state.files.end());
    for (const auto& [key, values] : m.machine().registry().dump()) {
        state.registry.emplace_back(key.second, "", std::vector<std::uint8_t>{});
        for (const auto& value : values) state.registry.emplace_back(key.second, value.name, value.value.data);
    }
    m.machine().device_tree().with([&](auto& data) {
        for (const auto& n : data.nodes) state.nodes.push_back(n.instance_id);
        for (const auto& s : data.store) state.store.push_back(s.published_name);
        for (const auto& s : data.services) state.services.push_back(s.name);
    });
    auto& audio = m.machine().audio();
    (void)audio.ensure_com_initialized();
    std::size_t i = 0;
    for (auto flow : {platform::AudioFlow::Render, platform::AudioFlow::Capture}) {
        for (auto role : {platform::AudioRole::Console, platform::AudioRole::Multimedia, platform::AudioRole::Communications}) {
            auto endpoint = audio.default_endpoint(flow, role);
            state.defaults[i++] = endpoint && *endpoint ? setup::narrow(*(*endpoint)->id()) : std::string();
        }
    }
    state.driver = m.machine().driver().installed();
    return state;
}

TEST(EndToEnd, InstallThenUninstallLeavesTheMachineAsItWas) {
    SetupMachine machine;
    // Windows makes the new endpoints the defaults when the driver comes up.
    machine.replace_program("vantrel", [](SimSetup& s, setup::sim::SimProcess& p) {
        const std::uint32_t code = run_vantrel(s, p);
        auto& audio = s.machine().audio();
        if (const std::string speakers = audio.id_of("Speakers (Ostrelle)"); !speakers.empty()) {
            audio.set_default(platform::AudioFlow::Render, speakers);
            audio.set_default(platform::AudioFlow::Capture, audio.id_of("Microphone (Ostrelle)"));
        }
        return code;
    });
    const MachineState before = state_of(machine);
    auto& session = machine.machine().session();

    const auto installed = machine.corvane({"install"});
    EXPECT_EQ(installed.exit_code, 0u) << installed.out;
    EXPECT_EQ(installed.line(),
              R"({"action":"install","ok":true,"status":"installed","alreadyInstalled":false,"driverInstalled":true,)"
              R"("exitCode":0,"childExitCode":0,"rebootRequired":false,"audioDefaultsRestored":true})");
    // The driver runs, and the program's device I/O finds its channel.
    EXPECT_TRUE(machine.machine().driver().installed());
    const auto& g = setup::kInterfaceClass;
    auto path = machine.machine().platform().device_io.find_interface({g.data1, g.data2, g.data3, g.data4});
    ASSERT_TRUE(path);
    auto channel = machine.machine().platform().device_io.open_exclusive(*path + lumaduct::channel::kRenderReferencePath);
    EXPECT_TRUE(channel) << channel.error().text();
    channel = tl::unexpected(platform::SystemError{});
    // What the package left: the root device with its driver key, the service, the OEM INF, the file.
    const auto nodes = machine.nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].instance_id, setup::widen(setup::kDeviceInstancePath));
    EXPECT_EQ(nodes[0].service, setup::kServiceNameW);
    EXPECT_EQ(platform::registry_text(nodes[0].driver_key.at(u"Driver")), "ostrelle_353e0825.sys");
    EXPECT_TRUE(std::filesystem::exists(machine.host(u"C:\\Windows\\System32\\drivers\\ostrelle_353e0825.sys")));
    EXPECT_FALSE(machine.staging_left());
    EXPECT_TRUE(session.with([](auto& d) { return d.boxes.empty(); }));
    EXPECT_EQ(state_of(machine).defaults, before.defaults);
    EXPECT_EQ(session.with([](auto& d) { return d.policy_sets.size(); }), 6u) << "the changed defaults were put back";

    const auto removed = machine.corvane({"uninstall"});
    EXPECT_EQ(removed.exit_code, 0u) << removed.out;
    EXPECT_NE(removed.line().find("\"status\":\"uninstalled\""), std::string::npos);
    EXPECT_FALSE(machine.staging_left());

    MachineState after = state_of(machine);
    // The Sound Mapper values stay by design; everything else is as it was.
    EXPECT_TRUE(machine.machine().registry().get(platform::RegistryRoot::CurrentUser,
                                                 "Software\\Microsoft\\Multimedia\\Sound Mapper", "Record"));
    const std::string sound_mapper = "software\\microsoft\\multimedia\\sound mapper";
    std::erase_if(after.registry, [&](const auto& entry) {
        const std::string& key = std::get<0>(entry);
        return key == sound_mapper || (sound_mapper.starts_with(key + "\\") && std::get<1>(entry).empty());
    });
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.registry, before.registry);
    EXPECT_EQ(after.nodes, before.nodes);
    EXPECT_EQ(after.store, before.store);
    EXPECT_EQ(after.services, before.services);
    EXPECT_EQ(after.defaults, before.defaults);
    EXPECT_FALSE(after.driver);
}

}  // namespace
}  // namespace ostrelle::testing
