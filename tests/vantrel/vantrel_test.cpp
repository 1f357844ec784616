// vantrel on the simulated machine: its command line and every message with its exit code, style
// and suppression; the token reader and error texts; installation with its roll-back; removal and
// its clean-up.
#include <gtest/gtest.h>

#include <fstream>

#include "setup_machine.h"
#include "vantrel/core/messages.h"
#include "vantrel/core/token.h"
#include "vantrel/core/vantrel_main.h"

namespace ostrelle::vantrel {
namespace {

using testing::SetupMachine;
using testing::SimSetupFaults;
using Box = platform::sim::SimSession::Box;
namespace errors = platform::sim::errors;

// A box's style is compared with these as a whole, so a box with any further flag set would fail.
constexpr std::uint32_t kError = 0x10;
constexpr std::uint32_t kWarning = 0x30;
constexpr std::uint32_t kInformation = 0x40;

const std::string kHardwareId(setup::kHardwareId);
const std::string kInf = "C:\\pkg\\ostrelle_353e0825.inf";

// What one run leaves behind: its exit code and the boxes it showed, in the order shown.
struct VantrelRun {
    int exit_code;
    std::vector<Box> boxes;
};

// The package as a staging directory holds it, in C:\pkg.
void place_package(SetupMachine& m) {
    const auto root = m.host(u"C:\\pkg");
    for (const corvane::PayloadEntry& entry : corvane::sim::linux_payload()) {
        const std::string relative(entry.relative_path);
        // Only entries under driver/ belong to the package. The prefix is seven characters long,
        // so driver/x.inf is stored as x.inf in the package root.
        if (!relative.starts_with("driver/")) continue;
        const auto path = root / relative.substr(7);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(entry.content.data()), static_cast<std::streamsize>(entry.content.size()));
    }
}

// Runs the command line once as an elevated process in C:\pkg. Boxes from an earlier run are
// cleared first, so a test that runs twice on one machine, such as the repeated install, sees just
// the boxes of its latest run. Devices, registry and files are not reset here.
VantrelRun vantrel(SetupMachine& m, const std::string& line) {
    m.machine().session().with([](auto& d) { d.boxes.clear(); });
    setup::sim::SimProcess process;
    process.command_line = setup::widen(line);
    process.directory = u"C:\\pkg";
    process.elevated = true;
    const auto code = static_cast<int>(testing::run_vantrel(m.setup(), process));
    return {code, m.boxes()};
}

std::string text_of(const Box& box) {
    return setup::narrow(box.text);
}

// Built from kHardwareId and kInf, so it must stay below them: strings at namespace scope are
// initialized in the order they are defined. The program name and its space take 12 characters,
// and tests insert switches at that index.
const std::string kInstall = "vantrel.exe -h Root\\4dfc78f2-bf7c-4ec3-be50-aafc07b6e116\\353e0825-c25e-4b27-9e46-58fabc109afe -i " +
                             kHardwareId + " " + kInf;

TEST(Messages, FormatsTheFiveConversionsAndCutsAt511) {
    // Arguments are used in order. %x writes bare lower-case hex, %#x adds 0x, and %% takes no
    // argument.
    const FormatArg args[] = {std::u16string_view(u"text"), 42u, 0xBEEFu, 0xE0000203u, char16_t(u'x')};
    EXPECT_EQ(format_message(u"%s %u %x %#x %c 100%%", args), u"text 42 beef 0xe0000203 x 100%");
    // The fixed text before %s has 17 characters, so 494 of the 600 letters fit into 511, and the
    // rest of the format, brackets included, is cut off.
    const std::u16string long_text(600, u'a');
    const FormatArg one[] = {std::u16string_view(long_text)};
    const std::u16string cut = format_message(u"Cannot uninstall %s (%s)", one);
    EXPECT_EQ(cut.size(), 511u);
    EXPECT_EQ(cut.substr(0, 17), u"Cannot uninstall ");
    // One number for two conversions: %s uses it up but writes nothing because it isn't text, and
    // %u then has none left.
    const FormatArg none[] = {0u};
    EXPECT_EQ(format_message(u"%s and %u", none), u" and ") << "a conversion without its argument writes nothing";
}

TEST(Messages, ErrorTextShowsTheCodeAndTheSystemsText) {
    SetupMachine machine;
    setup::sim::SimProcess process;
    auto seams = machine.setup().seams_for(process);
    Messages messages(seams->boxes());
    // Codes with the top bit set are shown in hex, the others in decimal: 0x2A2A comes out as
    // 10794. There is no system text for that one, so the line ends at the dash without a trailing
    // space.
    EXPECT_EQ(messages.error_text(5), u"5 - Access is denied.");
    EXPECT_EQ(messages.error_text(0x800F0203), u"0x800f0203 - There is no driver selected for the device information set or element.");
    EXPECT_EQ(messages.error_text(0x2A2A), u"10794 -");
    EXPECT_EQ(messages.error_text(0x80070490), u"0x80070490 - Element not found.");
}

TEST(Token, ReadsQuotedAndPlainTokens) {
    std::u16string token;
    // The result is the index where the next read starts. A plain token takes one following space
    // with it: here the token covers indexes 2 to 4, the space is at 5, and the next read starts
    // at 6.
    EXPECT_EQ(next_token(u"  one two", 0, &token), 6u);
    EXPECT_EQ(token, u"one");
    // A closing quote ends the token even without a space behind it, so c at index 5 starts the
    // next one.
    EXPECT_EQ(next_token(u"\"a b\"c d", 0, &token), 5u);
    EXPECT_EQ(token, u"a b");
    EXPECT_EQ(next_token(u"\"\" x", 0, &token), 3u);
    EXPECT_EQ(token, u"");
    // A tab inside a plain token is kept, though the last case shows that leading tabs are
    // skipped.
    EXPECT_EQ(next_token(u"a\tb c", 0, &token), 4u);
    EXPECT_EQ(token, u"a\tb");
    // Backslash and quote have no special meaning inside a plain token: all four characters stay.
    EXPECT_EQ(next_token(u"a\\\"b", 0, &token), 4u);
    EXPECT_EQ(token, u"a\\\"b");
    // An unclosed quote gives no token at all, which is why the command line tests expect a
    // missing path or id for it.
    EXPECT_EQ(next_token(u"\"open", 0, &token), std::nullopt);
    EXPECT_EQ(next_token(u" \t ", 0, &token), std::nullopt);
}

// One command line with its expected outcome; an empty boxes list means that the run must be
// silent.
struct LineCase {
    std::string line;
    int exit_code;
    std::vector<std::string> boxes;  // texts, each an error box
};

TEST(CommandLine, EveryMessageWithItsExitCode) {
    // Mistakes in the command line itself end with code 2 and are shown even under -e. A device
    // that isn't found ends with 4, and -e silences that box while -q does not. In the unquoted
    // C:\Program Files line the program name ends at the space, so Files\vantrel.exe is read where
    // an option is expected. Ids of 256, INF paths of 512 and instance paths of 260 characters are
    // already too long.
    const std::vector<LineCase> cases = {
        {"vantrel.exe -x Ostrelle", 2, {"Invalid option \"-x\""}},
        {"vantrel.exe -q -e -I id", 2, {"\"-I\" must be a letter"}},
        {"vantrel.exe -q -q -r id", 2, {"Option \"-q\" specified multiple times"}},
        {"vantrel.exe -e -", 2, {"Missing option letter after the dash"}},
        {"vantrel.exe -e - -r id", 2, {"\"- \" must be a letter"}},
        {"vantrel.exe -e -i -r id", 2, {"Invalid -i/-r option combination"}},
        {"vantrel.exe -e -q id", 2, {"Invalid -i/-r option combination"}},
        {"vantrel.exe -e -h", 2, {"No instance path"}},
        {"vantrel.exe -e -h \"unclosed", 2, {"No instance path"}},
        {"vantrel.exe -e -h \"\" -r id", 2, {"No instance path"}},
        {"vantrel.exe -e -r", 2, {"Device id not specified"}},
        {"vantrel.exe -e -r \"unclosed", 2, {"Device id not specified"}},
        {"vantrel.exe -e -i " + kHardwareId, 2, {"INF file not specified"}},
        {"vantrel.exe -e -r " + std::string(256, 'd'), 2, {"Device id is too long"}},
        {"vantrel.exe -e -i id " + std::string(512, 'p'), 2, {"INF file path is too long"}},
        {"vantrel.exe -e -h " + std::string(260, 'h') + " -r id", 2, {"Instance path is too long"}},
        {"C:\\Program Files\\vantrel.exe -r id", 2, {"Invalid -i/-r option combination"}},
        {"vantrel.exe -r " + kHardwareId, 4, {"Device for " + kHardwareId + " not found"}},
        {"vantrel.exe -e -r " + kHardwareId, 4, {}},
        {"vantrel.exe -q -r \"\"", 4, {"Device for  not found"}},
    };
    for (const LineCase& c : cases) {
        // The trace is cut to 80 characters because some lines carry hundreds of filler letters.
        SCOPED_TRACE(c.line.substr(0, 80));
        SetupMachine machine;
        const VantrelRun run = vantrel(machine, c.line);
        EXPECT_EQ(run.exit_code, c.exit_code);
        ASSERT_EQ(run.boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(text_of(run.boxes[i]), c.boxes[i]);
            EXPECT_EQ(run.boxes[i].title, u"vantrel");
            EXPECT_EQ(run.boxes[i].style, kError);
        }
    }
}

TEST(CommandLine, UsageAndVersion) {
    // None of these lines has a token after the program name, and an unclosed quote around the
    // name counts the same.
    for (const std::string line : {"vantrel.exe", "\"C:\\x y\\vantrel.exe\"   \t", "", "\"unclosed"}) {
        SetupMachine machine;
        const VantrelRun run = vantrel(machine, line);
        EXPECT_EQ(run.exit_code, 1);
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0].title, u"Information");
        EXPECT_EQ(run.boxes[0].style, kInformation);
        EXPECT_TRUE(text_of(run.boxes[0]).starts_with("vantrel 1.13\n\nUsage: vantrel [<options>] <action>"));
        EXPECT_TRUE(text_of(run.boxes[0]).ends_with("instead of auto-generated.\n"));
    }
    SetupMachine machine;
    // With a system version below 5 the run ends with 7, and neither -q nor -e silences the
    // message.
    machine.machine().session().with([](auto& d) { d.os_major = 4; });
    const VantrelRun old = vantrel(machine, "vantrel.exe -q -e -r id");
    EXPECT_EQ(old.exit_code, 7);
    ASSERT_EQ(old.boxes.size(), 1u);
    EXPECT_EQ(text_of(old.boxes[0]), "OS versions before 5.0 (Windows 2000) are not supported");
}

TEST(Install, InstallsTheDriverAndReportsIt) {
    SetupMachine machine;
    place_package(machine);
    const VantrelRun run = vantrel(machine, kInstall);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(text_of(run.boxes[0]), "Device installed successfully");
    EXPECT_EQ(run.boxes[0].style, kInformation);
    EXPECT_TRUE(machine.interface_present());
    const auto nodes = machine.nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].hardware_ids, std::vector<std::u16string>{std::u16string(setup::kHardwareIdW)});
    EXPECT_TRUE(nodes[0].compatible_ids.empty());
    // The installation disables the node before it updates the driver and enables it afterwards,
    // so this shows that the second change took effect.
    EXPECT_FALSE(nodes[0].disabled);
    // The Sound Mapper pinned, the volumes flushed (the fixed one, not the CD-ROM).
    EXPECT_EQ(platform::registry_text(*machine.machine().registry().get(
                  platform::RegistryRoot::CurrentUser, "Software\\Microsoft\\Multimedia\\Sound Mapper", "Record")),
              "Microphone (USB)");
    const auto volumes = machine.machine().device_tree().with([](auto& d) { return d.volumes; });
    EXPECT_EQ(volumes[0].flushes, 1u);
    EXPECT_EQ(volumes[1].flushes, 0u);

    // Once more: the device is there already, whatever the letter case of the id.
    std::string upper = kInstall;
    // Searching for the capitalized name with _353e hits the hardware id and not the INF path,
    // which is in lower case; the eight letters of the name are then swapped for capitals.
    upper.replace(upper.find("Ostrelle_353e"), 8, "OSTRELLE");
    const VantrelRun again = vantrel(machine, upper);
    EXPECT_EQ(again.exit_code, 6);
    ASSERT_EQ(again.boxes.size(), 1u);
    EXPECT_TRUE(text_of(again.boxes[0]).ends_with(" already installed"));
    // Code 6 must leave the first installation as it was, without a second node.
    EXPECT_EQ(machine.nodes().size(), 1u);
}

TEST(Install, ARestartIsShownUnlessBothSwitchesSilenceIt) {
    for (const std::string switches : {"", "-q ", "-e ", "-q -e "}) {
        SCOPED_TRACE(switches);
        SetupMachine machine;
        place_package(machine);
        machine.machine().device_tree().with([](auto& d) { d.install_needs_reboot = true; });
        std::string line = kInstall;
        // Index 12 lies just behind the program name and its space, so the switches come ahead of
        // -h.
        line.insert(12, switches);
        const VantrelRun run = vantrel(machine, line);
        // The exit code reports the restart even when both switches hide the box; -q or -e alone
        // leaves the warning visible.
        EXPECT_EQ(run.exit_code, 5);
        if (switches == "-q -e ") {
            EXPECT_TRUE(run.boxes.empty());
        } else {
            ASSERT_EQ(run.boxes.size(), 1u);
            EXPECT_EQ(text_of(run.boxes[0]), "Device installed successfully but reboot is required");
            EXPECT_EQ(run.boxes[0].style, kWarning);
        }
        // No flush when a restart is needed; the device is still enabled.
        EXPECT_EQ(machine.machine().device_tree().with([](auto& d) { return d.volumes[0].flushes; }), 0u);
        EXPECT_TRUE(machine.interface_present());
    }
}

// One step of the installation made to fail. The loop calls arm for two separate machines, so it
// must set its fault on whichever Faults it is given and keep no state of its own.
struct RollbackCase {
    std::string step;
    std::function<void(platform::sim::Faults&)> arm;
    std::string message;
    bool node_made;      // whether a device node had been registered before the failure
    bool package_stays;  // the driver store keeps what the installation added
};

TEST(Install, EveryFailingStepRollsBack) {
    const std::string data = "\"Root\\4dfc78f2-bf7c-4ec3-be50-aafc07b6e116\\353e0825-c25e-4b27-9e46-58fabc109afe\"";
    // The driver store keeps the package only when enabling fails, because the driver update has
    // succeeded by then. Setup codes are shown as HRESULTs that keep the low 16 bits: 0xE0000203
    // becomes 0x800f0203. The 94 bytes are the 45 characters of the hardware id plus two
    // terminators, 47 UTF-16 units of two bytes each.
    const std::vector<RollbackCase> cases = {
        {"INF class", [](auto& f) { f.fail_next(SimSetupFaults::kInfClass, 0xE0000003); },
         "Cannot get INF class (0x800f0003 - A syntax error in the INF.)", false, false},
        {"device list", [](auto& f) { f.fail_next(SimSetupFaults::kCreateDeviceList, errors::kNotEnoughMemory); },
         "Cannot create device info list (8 - Not enough memory resources are available to process this command.)", false, false},
        {"device info", [](auto& f) { f.fail_next(SimSetupFaults::kCreateDeviceInfo, 0xE0000207); },
         "Cannot create device info with instance data " + data +
             " (0x800f0207 - The device instance cannot be created because it already exists.)", false, false},
        {"allocation", [](auto& f) { f.fail_next(SimSetupFaults::kAllocate.on("94"), 8); },
         "Cannot allocate 94 bytes for hardware id", false, false},
        {"hardware id", [](auto& f) { f.fail_next(SimSetupFaults::kSetHardwareIds, errors::kInvalidParameter); },
         "Cannot set SPDRP_HARDWAREID (87 - The parameter is incorrect.)", false, false},
        {"register", [](auto& f) { f.fail_next(SimSetupFaults::kClassInstaller.on("register"), errors::kAccessDenied); },
         "Cannot register device (5 - Access is denied.)", false, false},
        {"disable params", [](auto& f) { f.fail_next(SimSetupFaults::kSetClassInstallParams.on("propertychange"), errors::kAccessDenied); },
         "Cannot set class installer params (5 - Access is denied.)", true, false},
        {"disable", [](auto& f) { f.fail_next(SimSetupFaults::kClassInstaller.on("disable"), 0xE0000203); },
         "Cannot disable device (0x800f0203 - There is no driver selected for the device information set or element.)", true, false},
        {"driver", [](auto& f) { f.fail_next(SimSetupFaults::kUpdateDriver, 0xE000022F); },
         "Cannot install device (0x800f022f - The third-party INF does not contain digital signature information.)", true, false},
        {"enable", [](auto& f) { f.fail_next(SimSetupFaults::kClassInstaller.on("enable"), errors::kAccessDenied); },
         "Cannot enable device (5 - Access is denied.)", true, true},
    };
    for (const RollbackCase& c : cases) {
        SCOPED_TRACE(c.step);
        SetupMachine machine;
        place_package(machine);
        // The fault is set before the run and hits the next matching step, so each case needs a
        // new machine with the package already in place.
        c.arm(machine.faults());
        const VantrelRun run = vantrel(machine, kInstall);
        EXPECT_EQ(run.exit_code, 4);
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(text_of(run.boxes[0]), c.message);
        EXPECT_EQ(run.boxes[0].style, kError);
        // Holds for failures before and after registration: a node registered along the way is
        // removed again.
        EXPECT_TRUE(machine.nodes().empty()) << "no device node is left";
        EXPECT_FALSE(machine.interface_present());
        // The roll-back covers the device and not the user's sound settings, so Playback must be
        // there whichever step failed.
        EXPECT_TRUE(machine.machine().registry().get(platform::RegistryRoot::CurrentUser,
                                                     "Software\\Microsoft\\Multimedia\\Sound Mapper", "Playback"))
            << "the Sound Mapper values stay";
        const auto stored = machine.machine().device_tree().with([](auto& d) { return d.store.size(); });
        EXPECT_EQ(stored, c.package_stays ? 1u : 0u);
        // -e silences the same message; the outcome stays.
        SetupMachine quiet;
        // The first machine's fault is used up by its run, so the silent run gets a machine and a
        // fault of its own.
        place_package(quiet);
        c.arm(quiet.faults());
        const VantrelRun silent = vantrel(quiet, std::string(kInstall).insert(12, "-e "));
        EXPECT_EQ(silent.exit_code, 4);
        EXPECT_TRUE(silent.boxes.empty());
    }
    // The roll-back itself fails.
    SetupMachine machine;
    place_package(machine);
    // Two faults: the failed driver update starts the roll-back, and the roll-back's own removal
    // fails as well. The removal error is shown as a second box, and the code stays 4.
    machine.faults().fail_next(SimSetupFaults::kUpdateDriver, 0xE000022F);
    machine.faults().fail_next(SimSetupFaults::kClassInstaller.on("remove"), errors::kAccessDenied);
    const VantrelRun run = vantrel(machine, kInstall);
    EXPECT_EQ(run.exit_code, 4);
    ASSERT_EQ(run.boxes.size(), 2u);
    EXPECT_EQ(text_of(run.boxes[1]), "Cannot remove device node 1 (5 - Access is denied.)");
}

TEST(Install, ExistingSoundMapperValuesAreLeftAlone) {
    SetupMachine machine;
    place_package(machine);
    auto& registry = machine.machine().registry();
    const std::string key = "Software\\Microsoft\\Multimedia\\Sound Mapper";
    registry.put(platform::RegistryRoot::CurrentUser, key, "Record", platform::RegistryValue::string(""));
    // A value that is already there is neither replaced nor shortened; the 200 letters must come
    // back whole.
    registry.put(platform::RegistryRoot::CurrentUser, key, "Playback", platform::RegistryValue::string(std::string(200, 'p')));
    // The installation must succeed even with no preferred recording device.
    machine.machine().device_tree().with([](auto& d) { d.wave.preferred_in.reset(); });
    EXPECT_EQ(vantrel(machine, kInstall).exit_code, 0);
    EXPECT_EQ(platform::registry_text(*registry.get(platform::RegistryRoot::CurrentUser, key, "Record")), "");
    EXPECT_EQ(platform::registry_text(*registry.get(platform::RegistryRoot::CurrentUser, key, "Playback")), std::string(200, 'p'));
}

TEST(Remove, RemovesTheDeviceAndEverythingTheDriverLeft) {
    // This machine starts out with the driver in place, so removal is tested without depending on
    // an install run.
    SetupMachine machine({.driver_installed = true});
    const VantrelRun run = vantrel(machine, "vantrel.exe -r " + kHardwareId);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(text_of(run.boxes[0]), "Device uninstalled successfully");
    EXPECT_TRUE(machine.nodes().empty());
    EXPECT_FALSE(machine.interface_present());
    EXPECT_FALSE(std::filesystem::exists(machine.host(u"C:\\Windows\\System32\\drivers\\ostrelle_353e0825.sys")));
    machine.machine().device_tree().with([](auto& d) {
        EXPECT_TRUE(d.store.empty());
        EXPECT_TRUE(d.services.empty());
    });
}

// A removal with one thing changed beforehand through arrange. file_deleted tells whether the
// driver file is absent at the end, so it is also true when arrange took the file away itself.
struct RemovalCase {
    std::string name;
    std::function<void(SetupMachine&)> arrange;
    int exit_code;
    std::vector<std::pair<std::uint32_t, std::string>> boxes;  // style, text
    bool file_deleted;
};

TEST(Remove, CleanUpWarningsAndWhatStays) {
    const std::string service(setup::kServiceName);
    const std::string file = "C:\\Windows\\system32\\drivers\\ostrelle_353e0825.sys";
    // Once the device is removed, trouble in the clean-up only adds a warning: the run still ends
    // with 0 and the success box. The driver file is deleted only after the service is gone, so a
    // service that can't be opened, queried, stopped or deleted keeps the file, while an INF in
    // use does not. Without the driver key the file stays as well. Failures up to the removal
    // itself give an error box and 4; if enumeration or the hardware ids can't be read, "not
    // found" follows as a second error.
    const std::vector<RemovalCase> cases = {
        {"service never stops",
         [](SetupMachine& m) { m.machine().device_tree().with([](auto& d) { d.service_stop_delay.reset(); }); }, 0,
         {{kWarning, "Service " + service + " isn't stopped"}, {kInformation, "Device uninstalled successfully"}}, false},
        {"service status unreadable",
         [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kQueryService, errors::kAccessDenied); }, 0,
         {{kWarning, "Cannot query status for service " + service + " (5 - Access is denied.)"},
          {kInformation, "Device uninstalled successfully"}},
         false},
        {"no service manager", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kOpenManager, errors::kAccessDenied); },
         0, {{kWarning, "Cannot open Service Manager (5 - Access is denied.)"}, {kInformation, "Device uninstalled successfully"}}, false},
        {"service not opened", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kOpenService, errors::kAccessDenied); },
         0, {{kWarning, "Cannot open driver service " + service + " (5 - Access is denied.)"}, {kInformation, "Device uninstalled successfully"}}, false},
        {"service gone already", [](SetupMachine& m) { m.machine().device_tree().with([](auto& d) { d.services.clear(); }); },
         0, {{kInformation, "Device uninstalled successfully"}}, true},
        {"service not deleted", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kDeleteService, 1072); },
         0, {{kWarning, "Cannot delete service " + service + " (1072 - The specified service has been marked for deletion.)"},
             {kInformation, "Device uninstalled successfully"}}, false},
        {"INF in use", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kUninstallOemInf, 0xE000023D); },
         0, {{kWarning, "Cannot uninstall oem0.inf (0x800f023d - The INF file is in use by devices.)"},
             {kInformation, "Device uninstalled successfully"}}, true},
        {"read-only file",
         [](SetupMachine& m) {
             // A read-only mark must stop neither the deletion nor the success message: the file
             // goes without a warning.
             m.machine().session().with([&](auto& d) { d.read_only.insert(m.host(u"C:\\Windows\\System32\\drivers\\ostrelle_353e0825.sys").string()); });
         },
         0, {{kInformation, "Device uninstalled successfully"}}, true},
        {"file already gone",
         [](SetupMachine& m) { std::filesystem::remove(m.host(u"C:\\Windows\\System32\\drivers\\ostrelle_353e0825.sys")); }, 0,
         {{kInformation, "Device uninstalled successfully"}}, true},
        {"file not deleted", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kDeleteFile, errors::kSharingViolation); },
         0, {{kWarning, "Cannot delete \"" + std::string("C:\\Windows\\system32\\drivers\\ostrelle_353e0825.sys") +
                            "\" (32 - The process cannot access the file because it is being used by another process.)"},
             {kInformation, "Device uninstalled successfully"}}, false},
        {"driver key not opened", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kOpenDriverKey, 0xE0000204); },
         0, {{kWarning, "Cannot open driver key (0x800f0204 - The requested device registry key does not exist.)"},
             {kInformation, "Device uninstalled successfully"}}, false},
        {"restart needed", [](SetupMachine& m) { m.machine().device_tree().with([](auto& d) { d.removal_needs_reboot = true; }); },
         5, {{kWarning, "Device uninstalled successfully but reboot is required"}}, true},
        {"removal params", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kSetClassInstallParams.on("remove"), errors::kAccessDenied); },
         4, {{kError, "Cannot set class installer params (5 - Access is denied.)"}}, false},
        {"removal", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kClassInstaller.on("remove"), 0xE000020B); },
         4, {{kError, "Cannot remove device node 1 (0x800f020b - The device instance does not exist in the hardware tree.)"}}, false},
        {"device list", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kGetClassDevs.on("all"), errors::kAccessDenied); },
         4, {{kError, "Cannot create device info list (5 - Access is denied.)"}}, false},
        {"hardware ids unreadable", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kProperty.on("hardware"), errors::kAccessDenied); },
         4, {{kError, "Cannot get hardware id (5 - Access is denied.)"}, {kError, "Device for " + kHardwareId + " not found"}}, false},
        {"enumeration", [](SetupMachine& m) { m.faults().fail_next(SimSetupFaults::kEnumDevice.on("0"), errors::kAccessDenied); },
         4, {{kError, "Cannot get info for device 0 (5 - Access is denied.)"}, {kError, "Device for " + kHardwareId + " not found"}}, false},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupMachine machine({.driver_installed = true});
        c.arrange(machine);
        const VantrelRun run = vantrel(machine, "vantrel.exe -r " + kHardwareId);
        EXPECT_EQ(run.exit_code, c.exit_code);
        // The count is asserted before the loop, which would otherwise read past the end of
        // run.boxes when a box is missing.
        ASSERT_EQ(run.boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(run.boxes[i].style, c.boxes[i].first);
            EXPECT_EQ(text_of(run.boxes[i]), c.boxes[i].second);
        }
        // The file is looked up on the host, because the boxes alone don't show whether it went.
        EXPECT_EQ(!std::filesystem::exists(machine.host(u"C:\\Windows\\System32\\drivers\\ostrelle_353e0825.sys")),
                  c.file_deleted);
        (void)file;
    }
}

TEST(Remove, TheServiceWaitSurvivesTheTickCountWrapping) {
    // One machine at a time: a removed driver stays loaded until its machine ends.
    {
        SetupMachine machine({.driver_installed = true});
        machine.machine().device_tree().with([](auto& d) { d.service_stop_delay = std::chrono::seconds(20); });
        // The 32-bit tick count starts 5001 ms before it returns to 0, so it wraps during the
        // 20-second wait. Afterwards it stands at about 14999, and the unsigned difference from
        // the start is still 20000, while comparing the raw counts would go wrong.
        machine.machine().session().set_tick_count(0xFFFFFFFFu - 5000);
        const auto start = machine.clock().now();
        const VantrelRun run = vantrel(machine, "vantrel.exe -q -r " + kHardwareId);
        EXPECT_EQ(run.exit_code, 0);
        // -q hides the success box, and no warning is due because the service stops in time.
        EXPECT_TRUE(run.boxes.empty());
        // The lower bound shows that the wait lasts until the service stops, the upper one that
        // the stop is noticed within a second.
        EXPECT_GE(machine.clock().now() - start, std::chrono::seconds(20));
        EXPECT_LT(machine.clock().now() - start, std::chrono::seconds(21));
        machine.machine().device_tree().with([](auto& d) { EXPECT_TRUE(d.services.empty()); });
    }

    SetupMachine stuck({.driver_installed = true});
    // With the delay reset the service never stops, so the wait has to end by itself. It must last
    // exactly 30 seconds, although the tick count wraps about one second in.
    stuck.machine().device_tree().with([](auto& d) { d.service_stop_delay.reset(); });
    stuck.machine().session().set_tick_count(0xFFFFFFFFu - 1000);
    const auto begin = stuck.clock().now();
    const VantrelRun waited = vantrel(stuck, "vantrel.exe -q -r " + kHardwareId);
    EXPECT_EQ(stuck.clock().now() - begin, std::chrono::milliseconds(30000));
    // The warning is shown in spite of -q, which hides only the success message here.
    ASSERT_FALSE(waited.boxes.empty());
    EXPECT_EQ(text_of(waited.boxes[0]), "Service " + std::string(setup::kServiceName) + " isn't stopped");
}

TEST(Remove, TheDriverFileNameMustBeAPlainName) {
    // The name of the file to delete comes from the Driver value in the device's driver key. Names
    // with a separator or a drive, and the two dot names, are refused with 123, since joined to
    // the drivers folder they could point elsewhere.
    for (const std::string name : {"..\\..\\config\\SAM", "C:\\evil.sys", "../x.sys", "..", "."}) {
        SCOPED_TRACE(name);
        SetupMachine machine({.driver_installed = true});
        machine.machine().device_tree().with([&](auto& d) {
            d.nodes[0].driver_key[u"Driver"] = platform::RegistryValue::string(name);
        });
        const VantrelRun run = vantrel(machine, "vantrel.exe -r " + kHardwareId);
        // The device is already gone when the name is refused, so the run still counts as a
        // success.
        EXPECT_EQ(run.exit_code, 0);
        ASSERT_EQ(run.boxes.size(), 2u);
        EXPECT_EQ(text_of(run.boxes[0]),
                  "Cannot delete \"" + name + "\" (123 - The filename, directory name, or volume label syntax is incorrect.)");
        EXPECT_TRUE(std::filesystem::exists(machine.host(u"C:\\Windows\\System32\\drivers\\ostrelle_353e0825.sys")));
    }
    SetupMachine machine({.driver_installed = true});
    const std::string long_name(240, 'n');
    machine.machine().device_tree().with([&](auto& d) { d.nodes[0].driver_key[u"Driver"] = platform::RegistryValue::string(long_name); });
    const VantrelRun run = vantrel(machine, "vantrel.exe -r " + kHardwareId);
    ASSERT_EQ(run.boxes.size(), 2u);
    EXPECT_EQ(text_of(run.boxes[0]), "Cannot delete \"" + long_name + "\" (206 - The filename or extension is too long.)");
}

TEST(Remove, ADeviceIsFoundByInstanceIdOrAnyCaseOfItsIds) {
    // The first is the hardware id and the second the instance path, both in a different letter
    // case from the one in kInstall.
    for (const std::string id : {"ostrelle_353E0825-C25E-4B27-9E46-58FABC109AFE",
                                 "ROOT\\4DFC78F2-BF7C-4EC3-BE50-AAFC07B6E116\\353E0825-C25E-4B27-9E46-58FABC109AFE"}) {
        SCOPED_TRACE(id);
        SetupMachine machine({.driver_installed = true});
        EXPECT_EQ(vantrel(machine, "vantrel.exe -q -r " + id).exit_code, 0);
        EXPECT_TRUE(machine.nodes().empty());
    }
    // A compatible id is matched, but not when the device has no hardware ids.
    {
        SetupMachine machine({.driver_installed = true});
        // The match is on the second entry, so the search goes through the list of compatible ids
        // and doesn't stop at its first.
        machine.machine().device_tree().with([](auto& d) { d.nodes[0].compatible_ids = {u"Compat\\Ostrelle", u"ostrelle_compat"}; });
        EXPECT_EQ(vantrel(machine, "vantrel.exe -q -r OSTRELLE_COMPAT").exit_code, 0);
    }
    // The machine before this one has ended with its block, so the two never exist together.
    SetupMachine bare({.driver_installed = true});
    bare.machine().device_tree().with([](auto& d) {
        d.nodes[0].compatible_ids = {u"ostrelle_compat"};
        d.nodes[0].hardware_ids.clear();
    });
    // 4 is the code for a device that isn't found, so the compatible id didn't count even though
    // it fits exactly.
    EXPECT_EQ(vantrel(bare, "vantrel.exe -q -e -r ostrelle_compat").exit_code, 4);
}

}  // namespace
}  // namespace ostrelle::vantrel
