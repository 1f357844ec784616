// Start at log-in with the real settings store: the reconciliation's changes reach config.toml,
// and the pages' status falls back to what the file holds.
#include "autostart/start_at_login_config.h"

#include <gtest/gtest.h>

#include <random>

#include "autostart/fake_paths.h"
#include "autostart/older_installation.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::autostart {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;

// Joins the settings store to a simulated registry. Both use the real reconciliation code, so what
// one step saves is what the next one loads.
class StartAtLoginOnTheStore : public ::testing::Test {
protected:
    platform::sim::Faults faults;
    platform::sim::SimRegistry registry{faults};
    testing::FakePaths paths;
    RegistryAutostartFacility facility{registry, paths, "Ostrelle"};
    AutostartApp app{"Ostrelle", registry, facility};
    WindowsAutostartPlatform platform{registry, paths, {}};
    platform::sim::SimFiles files;
    config::ConfigStore store{files};
    std::filesystem::path dir;

    void SetUp() override {
        // The random suffix keeps runs at the same time from sharing, and in TearDown deleting,
        // each other's folder.
        dir = std::filesystem::temp_directory_path() / ("ostrelle-autostart-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// Runs two starts of one version: the first restores a missing registration, the second takes its
// absence as the user's wish.
TEST_F(StartAtLoginOnTheStore, ReconciliationSavesTheMarkerAndTheAdoptedPreference) {
    auto config = store.load(dir);
    ASSERT_TRUE(config) << config.error().chain();
    config->start_on_boot = true;
    // Set so that the last check can see it being cleared along with start_on_boot.
    config->start_minimized = true;
    ASSERT_TRUE(store.save(*config, dir));

    // The user removed the registration; on the first start of this version it is restored.
    ASSERT_TRUE(reconcile_autostart(app, platform, "3.3.0", *config, store, dir));
    // Loading again, not looking at config, shows that the marker reached the file.
    auto saved = store.load(dir);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->autostart_reconciliation_version, "3.3.0");
    EXPECT_TRUE(saved->start_on_boot);
    EXPECT_TRUE(registry.get(RegistryRoot::CurrentUser, run_key_path, "Ostrelle").has_value());

    // Removed again: on a later start of the same version the user's choice is adopted.
    auto key = registry.open_key(RegistryRoot::CurrentUser, run_key_path, platform::RegistryWrite);
    ASSERT_TRUE((*key)->delete_value("Ostrelle"));
    ASSERT_TRUE(reconcile_autostart(app, platform, "3.3.0", *saved, store, dir));
    // The saved marker already equals 3.3.0, so nothing is restored and the preference follows the
    // registry to off.
    EXPECT_FALSE(saved->start_on_boot);
    auto reloaded = store.load(dir);
    ASSERT_TRUE(reloaded);
    // Comparing whole records shows that the values changed in memory were also written.
    EXPECT_EQ(*reloaded, *saved);
    EXPECT_FALSE(reloaded->start_minimized);
}

TEST_F(StartAtLoginOnTheStore, StatusFallsBackToTheFileAndReportsAnUnreadableOne) {
    auto config = store.load(dir);
    ASSERT_TRUE(config);
    config->start_on_boot = true;
    ASSERT_TRUE(store.save(*config, dir));
    // A number in place of text makes the registry check fail, which forces the fallback; Enabled
    // can then come from nothing but the saved preference.
    registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::dword(1));
    auto status = read_start_on_boot_status(app, platform, store, dir);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, StartOnBootStatus::Enabled);

    // With the registry value still unusable, blocking config.toml removes the second source too,
    // and the call has to report an error.
    files.faults().fail_always(platform::sim::SimFiles::kRead.on((dir / "config.toml").string()),
                               platform::sim::errors::kAccessDenied);
    status = read_start_on_boot_status(app, platform, store, dir);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Failed to load config: Failed to read config file");
}

}  // namespace
}  // namespace ostrelle::autostart
