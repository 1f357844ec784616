/*
 * Connects the callback forms of the status query and the reconciliation to the settings store, by
 * wrapping its load and save.
 */
#include "autostart/start_at_login_config.h"

namespace ostrelle::autostart {

base::Result<StartOnBootStatus> read_start_on_boot_status(const AutostartApp& app, const AutostartPlatform& platform,
                                                          const config::ConfigStore& store,
                                                          const std::filesystem::path& settings_dir) {
    // Capturing by reference is enough, as the callback is used only during this call.
    return read_start_on_boot_status(app, platform, [&]() -> base::Result<bool> {
        auto loaded = store.load(settings_dir);
        if (!loaded) return base::fail(loaded.error());
        return loaded->start_on_boot;
    });
}

base::Status reconcile_autostart(const AutostartApp& app, AutostartPlatform& platform, std::string_view version,
                                 config::AppConfig& config, const config::ConfigStore& store,
                                 const std::filesystem::path& settings_dir) {
    return reconcile_autostart(
        app, platform, version,
        AutostartSettings{config.start_on_boot, config.start_minimized, config.autostart_reconciliation_version},
        [&] { return store.save(config, settings_dir); });
}

}  // namespace ostrelle::autostart
