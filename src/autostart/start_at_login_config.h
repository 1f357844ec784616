// Start at log-in on the settings store: the forms the start-up routine and the commands call,
// with `config.toml` in the settings folder as the stored preference.
#pragma once

#include <filesystem>
#include <string_view>

#include "autostart/start_at_login.h"
#include "config/app_config.h"
#include "config/store.h"

namespace ostrelle::autostart {

// Loads the settings first, then asks the platform object; see the callback form.
base::Result<StartOnBootStatus> read_start_on_boot_status(const AutostartApp& app, const AutostartPlatform& platform,
                                                          const config::ConfigStore& store,
                                                          const std::filesystem::path& settings_dir);

// `config` is the record the start-up routine loaded; it is changed in place and saved whole.
base::Status reconcile_autostart(const AutostartApp& app, AutostartPlatform& platform, std::string_view version,
                                 config::AppConfig& config, const config::ConfigStore& store,
                                 const std::filesystem::path& settings_dir);

}  // namespace ostrelle::autostart
