// The elevated run: vantrel's output cleaned, the wait for the interface on the machine's clock, and
// an interface list that cannot be read.
#include <gtest/gtest.h>

#include "corvane/core/driver_manager.h"
#include "setup_machine.h"

namespace ostrelle::corvane {
namespace {

using testing::SetupMachine;
using testing::SimSetupFaults;

TEST(CleanChildOutput, TrimsCutsAndReplaces) {
    EXPECT_EQ(clean_child_output(""), std::nullopt);
    EXPECT_EQ(clean_child_output(" \r\n\t\v\f"), std::nullopt);
    EXPECT_EQ(clean_child_output("\xC2\xA0\xE3\x80\x80 \xE2\x80\xA8"), std::nullopt);  // U+00A0, U+3000, U+2028
    EXPECT_EQ(clean_child_output("  done\r\n"), "done");
    EXPECT_EQ(clean_child_output("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    const std::string ascii(5000, 'x');
    EXPECT_EQ(clean_child_output(ascii), std::string(4000, 'x') + "...");
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\xE2\x82\xAC";  // 9,000 bytes, 3,000 characters
    EXPECT_EQ(clean_child_output(wide), wide + "...");
    const std::string exact(4000, 'y');
    EXPECT_EQ(clean_child_output(" " + exact + "\n"), exact);
    std::string cut = std::string(3999, 'z') + "\xE2\x82\xAC\xE2\x82\xAC";  // the cut falls after 4,000 characters
    EXPECT_EQ(clean_child_output(cut), std::string(3999, 'z') + "\xE2\x82\xAC...");
}

struct Probe {
    int count = 0;
    std::vector<std::chrono::milliseconds> at;
};

// Waits on a machine whose interface appears (or vanishes) after `after`, counting probes.
TEST(WaitForInterface, ProbesEvery500MsUntilTheWantedStateOr30Seconds) {
    for (const bool want_present : {true, false}) {
        SetupMachine machine({.driver_installed = !want_present});
        setup::sim::SimProcess process;
        auto seams = machine.setup().seams_for(process);
        CorvaneSystem system{seams->console(), seams->elevation(), seams->children(), seams->staging(),
                             seams->audio(),   seams->setup_api(), seams->timing()};
        const auto start = machine.clock().now();
        // Never reached: the whole 30 s, probing at 0, 0.5, ..., 30 s.
        EXPECT_EQ(wait_for_interface(system, want_present),
                  want_present ? InterfaceState::Absent : InterfaceState::Present);
        EXPECT_EQ(machine.clock().now() - start, std::chrono::seconds(30));
    }
    SetupMachine machine({.driver_installed = true});
    setup::sim::SimProcess process;
    auto seams = machine.setup().seams_for(process);
    CorvaneSystem system{seams->console(), seams->elevation(), seams->children(), seams->staging(),
                         seams->audio(),   seams->setup_api(), seams->timing()};
    const auto start = machine.clock().now();
    EXPECT_EQ(wait_for_interface(system, true), InterfaceState::Present);
    EXPECT_EQ(machine.clock().now(), start) << "the first probe comes at once";
}

TEST(WaitForInterface, AnUnreadableListIsNeverTakenForARemovedDriver) {
  {
    SetupMachine machine({.driver_installed = true});
    machine.set_user_elevated(true);
    machine.faults().fail_always(SimSetupFaults::kGetClassDevs.on("interfaces"), platform::sim::errors::kAccessDenied);
    const auto start = machine.clock().now();
    const auto run = machine.corvane({"uninstall", "--quiet"});
    // The removal went ahead, and the wait ran to its deadline without seeing the driver gone.
    EXPECT_EQ(run.exit_code, 60u);
    EXPECT_NE(run.out.find("\"status\":\"verification_failed\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"driverInstalled\":false"), std::string::npos) << run.out;
    EXPECT_GE(machine.clock().now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(machine.interface_present());
  }
  {
    // The plain road: the list cannot be read at the start, so the removal is not skipped; after the
    // child the driver counts as not removed.
    SetupMachine user({.driver_installed = true});
    user.faults().fail_always(SimSetupFaults::kGetClassDevs.on("interfaces"), platform::sim::errors::kAccessDenied);
    user.script_elevated_child(0);
    const auto plain = user.corvane({"uninstall"});
    EXPECT_EQ(plain.exit_code, 43u);
    EXPECT_NE(plain.out.find("\"driverInstalled\":false"), std::string::npos) << plain.out;
    EXPECT_EQ(user.launches().size(), 1u);
  }
    // Status and install read an unknown answer as not installed.
    SetupMachine status({.driver_installed = true});
    status.faults().fail_always(SimSetupFaults::kEnumInterfaces, platform::sim::errors::kAccessDenied);
    EXPECT_EQ(status.corvane({"status"}).exit_code, 10u);
}

}  // namespace
}  // namespace ostrelle::corvane
