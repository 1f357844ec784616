// Start at log-in: the registration in the Run key with its approval record, the effective status
// the pages show, switching it on and off, and the reconciliation at every start that brings the
// registration and the stored preference `start_on_boot` into agreement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace ostrelle::autostart {

inline constexpr std::string_view log_target = "ostrelle::autostart";
inline constexpr std::string_view startup_approved_key_path =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view minimized_argument = "--minimized";

enum class StartOnBootStatus : std::uint8_t { Enabled = 0, Blocked = 1, NotRegistered = 2 };

// "enabled", "blocked", "not_registered".
std::string_view start_on_boot_status_text(StartOnBootStatus status);

// The start-at-log-in facility: writes and removes the registration and says whether Windows lets
// it run.
class AutostartFacility {
public:
    virtual ~AutostartFacility() = default;
    virtual base::Status enable() = 0;
    // Fails when there was nothing to remove.
    virtual base::Status disable() = 0;
    virtual base::Result<bool> is_enabled() const = 0;
};

// The facility on the registry: the Run value holds the quoted executable path and the launch
// argument; the approval record under StartupApproved\Run is written in its switched-on form.
class RegistryAutostartFacility final : public AutostartFacility {
public:
    RegistryAutostartFacility(platform::Registry& registry, const platform::Paths& paths, std::string app_name);

    base::Status enable() override;
    base::Status disable() override;
    base::Result<bool> is_enabled() const override;

    // The Run value's command line for an executable.
    static std::string command_line(std::string_view exe_path);

private:
    platform::Registry& registry_;
    const platform::Paths& paths_;
    std::string app_name_;
};

// What start at log-in reaches through the application handle.
struct AutostartApp {
    std::string name;  // "Ostrelle": the Run value's name
    platform::Registry& registry;
    AutostartFacility& facility;
};

// Whether the Run value named after the application exists.
base::Result<bool> read_run_registration(const AutostartApp& app);
base::Result<StartOnBootStatus> autostart_is_enabled(const AutostartApp& app);
base::Status autostart_set_enabled(const AutostartApp& app, bool enabled);
// A failed disable counts as done when the Run value is gone.
base::Status autostart_disable_error_check(base::Status result, const AutostartApp& app);

// The start-at-log-in platform object, created once at start-up and kept for the commands.
class AutostartPlatform {
public:
    virtual ~AutostartPlatform() = default;
    virtual base::Result<StartOnBootStatus> is_enabled(const AutostartApp& app) const = 0;
    virtual base::Status set_enabled(const AutostartApp& app, bool enabled) = 0;
    virtual bool launched_minimized() const = 0;
    // True when an older installation's registration was removed.
    virtual base::Result<bool> remove_legacy_registration() = 0;
    virtual std::string startup_settings_uri() const = 0;
};

class WindowsAutostartPlatform final : public AutostartPlatform {
public:
    // `arguments`: the process's command-line arguments.
    WindowsAutostartPlatform(platform::Registry& registry, const platform::Paths& paths,
                             const std::vector<std::string>& arguments);

    base::Result<StartOnBootStatus> is_enabled(const AutostartApp& app) const override;
    base::Status set_enabled(const AutostartApp& app, bool enabled) override;
    bool launched_minimized() const override { return launched_minimized_; }
    base::Result<bool> remove_legacy_registration() override;
    std::string startup_settings_uri() const override { return "ms-settings:startupapps"; }

private:
    platform::Registry& registry_;
    const platform::Paths& paths_;
    bool launched_minimized_;
};

base::Status set_autostart_enabled(const AutostartApp& app, AutostartPlatform& platform, bool enabled);

// The fields of the caller's settings record (`AppConfig`) that start at log-in reads and changes.
struct AutostartSettings {
    bool& start_on_boot;
    bool& start_minimized;
    std::optional<std::string>& autostart_reconciliation_version;
};

// Loads the settings file and gives its `start_on_boot`; fails with the store's error.
using LoadStartOnBoot = std::function<base::Result<bool>()>;
// Saves the whole settings record that an AutostartSettings refers to; fails with the store's error.
using SaveSettings = std::function<base::Status()>;

// The status the pages show; falls back to the stored preference when the facility cannot answer.
base::Result<StartOnBootStatus> read_start_on_boot_status(const AutostartApp& app, const AutostartPlatform& platform,
                                                          const LoadStartOnBoot& load_start_on_boot);

// Runs once at start-up; changes `settings` in place and saves through `save`.
base::Status reconcile_autostart(const AutostartApp& app, AutostartPlatform& platform, std::string_view version,
                                 AutostartSettings settings, const SaveSettings& save);

}  // namespace ostrelle::autostart
