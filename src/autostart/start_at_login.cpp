/*
 * Registers the program to start at log-in and keeps that registration in step with the stored
 * preference. The registry facility writes two records, the Run value and the approval record, and
 * both decide whether a start takes place. The free functions turn them into one of three
 * statuses, and the platform object forwards to those functions. At start-up, reconciliation
 * removes an older entry first, then reads the status, and finally either changes the preference,
 * restores the registration once per version, or leaves both alone.
 */
#include "autostart/start_at_login.h"

#include <fmt/format.h>

#include <algorithm>

#include "autostart/older_installation.h"
#include "base/utf.h"
#include "logging/log.h"

namespace ostrelle::autostart {

namespace {

// The approval record as Windows writes it for a program switched on in its start-up apps: a
// 32-bit state of 2 and no time of switching off.
const std::vector<std::uint8_t> approved_switched_on{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A present Run value is switched off when any of the record's last eight bytes (the time the user
// switched it off) is set; a missing or shorter record means switched on.
bool approval_allows_start(const std::vector<std::uint8_t>& record) {
    // The last eight bytes must exist before they can be addressed from the end.
    if (record.size() < 8) return true;
    // The leading state bytes are not consulted: the twelve-byte record above passes because bytes
    // 4 to 11 are zero, although byte 0 is 2.
    return std::all_of(record.end() - 8, record.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::string_view start_on_boot_status_text(StartOnBootStatus status) {
    switch (status) {
        case StartOnBootStatus::Enabled:
            return "enabled";
        case StartOnBootStatus::Blocked:
            return "blocked";
        case StartOnBootStatus::NotRegistered:
            return "not_registered";
    }
    // Reached only for a value outside the enumerators.
    return "not_registered";
}

// The registry and paths are held by reference and must outlive this object; the name is its own
// copy.
RegistryAutostartFacility::RegistryAutostartFacility(platform::Registry& registry, const platform::Paths& paths,
                                                     std::string app_name)
    : registry_(registry), paths_(paths), app_name_(std::move(app_name)) {}

// "C:\Apps\Ostrelle.exe" yields the quoted path followed by --minimized, the same argument that
// WindowsAutostartPlatform looks for at launch.
std::string RegistryAutostartFacility::command_line(std::string_view exe_path) {
    // Quoted, so that a path with spaces cannot be read as a shorter program with arguments.
    return fmt::format("\"{}\" {}", exe_path, minimized_argument);
}

// Writes the Run value first and the approval record second. A failure in the second step is still
// reported, with the Run value already in place.
base::Status RegistryAutostartFacility::enable() {
    auto exe = paths_.executable_path();
    if (!exe) return base::fail(fmt::format("could not determine the program's path: {}", exe.error().text()));

    auto run = registry_.create_key(platform::RegistryRoot::CurrentUser, run_key_path,
                                    platform::RegistryRead | platform::RegistryWrite);
    if (!run) return base::fail(fmt::format("could not open the Run key: {}", run.error().text()));
    auto written = (*run)->set_value(app_name_, platform::RegistryValue::string(command_line(base::path_text(*exe))));
    if (!written) return base::fail(fmt::format("could not write the Run value: {}", written.error().text()));

    auto approval = registry_.create_key(platform::RegistryRoot::CurrentUser, startup_approved_key_path,
                                         platform::RegistryRead | platform::RegistryWrite);
    if (!approval)
        return base::fail(fmt::format("could not open the startup approval key: {}", approval.error().text()));
    // Overwrites any earlier switched-off record, which would otherwise make is_enabled return
    // false despite the new Run value.
    auto approved = (*approval)->set_value(app_name_, platform::RegistryValue::binary(approved_switched_on));
    if (!approved) {
        return base::fail(fmt::format("could not write the startup approval record: {}", approved.error().text()));
    }
    return {};
}

base::Status RegistryAutostartFacility::disable() {
    auto run = registry_.open_key(platform::RegistryRoot::CurrentUser, run_key_path,
                                  platform::RegistryRead | platform::RegistryWrite);
    if (!run) {
        // An absent registration is an error at this level; autostart_disable_error_check later
        // turns it into success.
        if (run.error().not_found()) return base::fail("there is no Run value to remove");
        return base::fail(fmt::format("could not open the Run key: {}", run.error().text()));
    }
    auto deleted = (*run)->delete_value(app_name_);
    if (!deleted) {
        if (deleted.error().not_found()) return base::fail("there is no Run value to remove");
        return base::fail(fmt::format("could not remove the Run value: {}", deleted.error().text()));
    }

    // A stale switched-off record would otherwise block the next registration's first start.
    auto approval = registry_.open_key(platform::RegistryRoot::CurrentUser, startup_approved_key_path,
                                       platform::RegistryRead | platform::RegistryWrite);
    if (!approval) {
        // Without an approval key there is no stale record, so the removal is complete.
        if (approval.error().not_found()) return {};
        return base::fail(fmt::format("could not open the startup approval key: {}", approval.error().text()));
    }
    auto cleared = (*approval)->delete_value(app_name_);
    if (!cleared && !cleared.error().not_found()) {
        return base::fail(fmt::format("could not remove the startup approval record: {}", cleared.error().text()));
    }
    return {};
}

// False covers both an absent Run value and one switched off by the user. autostart_is_enabled
// separates the two by checking for the Run value beforehand.
base::Result<bool> RegistryAutostartFacility::is_enabled() const {
    auto run = registry_.open_key(platform::RegistryRoot::CurrentUser, run_key_path, platform::RegistryRead);
    if (!run) {
        if (run.error().not_found()) return false;
        return base::fail(fmt::format("could not open the Run key: {}", run.error().text()));
    }
    auto command = (*run)->query_value(app_name_);
    if (!command) {
        if (command.error().not_found()) return false;
        return base::fail(fmt::format("could not read the Run value: {}", command.error().text()));
    }

    auto approval =
        registry_.open_key(platform::RegistryRoot::CurrentUser, startup_approved_key_path, platform::RegistryRead);
    if (!approval) {
        // No approval key or no record means the user never switched the entry off, so the Run
        // value alone counts as enabled.
        if (approval.error().not_found()) return true;
        return base::fail(fmt::format("could not open the startup approval key: {}", approval.error().text()));
    }
    auto record = (*approval)->query_value(app_name_);
    if (!record) {
        if (record.error().not_found()) return true;
        return base::fail(fmt::format("could not read the startup approval record: {}", record.error().text()));
    }
    return approval_allows_start(record->data);
}

base::Result<bool> read_run_registration(const AutostartApp& app) {
    // Reports the numeric code, so failures of the key, the value and the type check share one
    // message form.
    const auto failure = [](std::uint32_t code) {
        return base::fail(fmt::format("Failed to inspect autostart registration: Windows error {}", code));
    };
    auto run = app.registry.open_key(platform::RegistryRoot::CurrentUser, run_key_path, platform::RegistryRead);
    if (!run) {
        // The same code stands for a missing key here and a missing value below; both mean not
        // registered.
        if (run.error().code == platform::win_error::file_not_found) return false;
        return failure(run.error().code);
    }
    auto value = (*run)->query_value(app.name);
    if (!value) {
        if (value.error().code == platform::win_error::file_not_found) return false;
        return failure(value.error().code);
    }
    // Only string values count, as a type-restricted RegGetValueW query sees them.
    if (value->type != platform::RegistryType::String && value->type != platform::RegistryType::ExpandString) {
        // A value of another type is an error, not an absence, so callers do not mistake it for
        // "not registered".
        return failure(platform::win_error::unsupported_type);
    }
    return true;
}

base::Result<StartOnBootStatus> autostart_is_enabled(const AutostartApp& app) {
    auto present = read_run_registration(app);
    if (!present) return base::fail(present.error());
    // Deciding this before asking the facility lets a later false mean only that the start is
    // blocked.
    if (!*present) return StartOnBootStatus::NotRegistered;
    auto enabled = app.facility.is_enabled();
    if (!enabled) return base::fail(fmt::format("Failed to read autostart state: {}", enabled.error().message()));
    return *enabled ? StartOnBootStatus::Enabled : StartOnBootStatus::Blocked;
}

base::Status autostart_set_enabled(const AutostartApp& app, bool enabled) {
    if (enabled) {
        auto done = app.facility.enable();
        if (!done) return base::fail(fmt::format("Failed to enable autostart: {}", done.error().message()));
        return {};
    }
    auto done = app.facility.disable();
    if (!done) {
        // The failure passes through a second look at the registry, because the goal may have been
        // reached all the same.
        return autostart_disable_error_check(
            base::fail(fmt::format("Failed to disable autostart: {}", done.error().message())), app);
    }
    return {};
}

// Judges a failed disable by whether the Run value remains. If it was deleted and only clearing
// the approval record failed, the result is success; if it is still there, the original error is
// returned. When the check itself fails, its error replaces the original one.
base::Status autostart_disable_error_check(base::Status result, const AutostartApp& app) {
    if (result) return result;
    auto present = read_run_registration(app);
    if (!present) return base::fail(present.error());
    if (*present) return result;
    return {};
}

// The arguments are searched once, for an exact match, and only the answer is kept.
WindowsAutostartPlatform::WindowsAutostartPlatform(platform::Registry& registry, const platform::Paths& paths,
                                                   const std::vector<std::string>& arguments)
    : registry_(registry),
      paths_(paths),
      launched_minimized_(std::find(arguments.begin(), arguments.end(), minimized_argument) != arguments.end()) {}

base::Result<StartOnBootStatus> WindowsAutostartPlatform::is_enabled(const AutostartApp& app) const {
    return autostart_is_enabled(app);
}

base::Status WindowsAutostartPlatform::set_enabled(const AutostartApp& app, bool enabled) {
    return autostart_set_enabled(app, enabled);
}

base::Result<bool> WindowsAutostartPlatform::remove_legacy_registration() {
    return remove_legacy_run_entry(registry_, paths_);
}

base::Status set_autostart_enabled(const AutostartApp& app, AutostartPlatform& platform, bool enabled) {
    return platform.set_enabled(app, enabled);
}

base::Result<StartOnBootStatus> read_start_on_boot_status(const AutostartApp& app, const AutostartPlatform& platform,
                                                          const LoadStartOnBoot& load_start_on_boot) {
    // The settings are read first, whether or not the fallback needs them.
    auto start_on_boot = load_start_on_boot();
    // A load failure ends the call even if the platform could have answered.
    if (!start_on_boot) return base::fail(fmt::format("Failed to load config: {}", start_on_boot.error().message()));
    auto status = platform.is_enabled(app);
    if (status) return *status;
    LOG_WARN(log_target, "Failed to read effective autostart state; using persisted preference",
             logging::field("error", status.error().message()), logging::field("fallback", *start_on_boot));
    // The fallback knows only on or off, so it can never report Blocked.
    return *start_on_boot ? StartOnBootStatus::Enabled : StartOnBootStatus::NotRegistered;
}

// `settings` is passed by value but holds references, so assignments below change the caller's
// record, which `save` then writes.
base::Status reconcile_autostart(const AutostartApp& app, AutostartPlatform& platform, std::string_view version,
                                 AutostartSettings settings, const SaveSettings& save) {
    // This comes before the status is read, so that an older entry under the same name is not
    // taken for the current registration.
    auto removed = platform.remove_legacy_registration();
    if (!removed) return base::fail(removed.error());
    if (*removed) {
        LOG_INFO(log_target, "Removed the older Ostrelle startup registration",
                 logging::event_id("autostart.legacy_registration.removed"));
        // The removed entry is replaced only if the user wants start at log-in; otherwise it just
        // disappears.
        if (settings.start_on_boot) {
            auto migrated = set_autostart_enabled(app, platform, true);
            if (!migrated) return migrated;
            LOG_INFO(log_target, "Migrated autostart to the current Ostrelle installation",
                     logging::event_id("autostart.legacy_registration.migrated"));
        }
    }

    auto status = platform.is_enabled(app);
    if (!status) return base::fail(status.error());

    // An unset marker differs from every version, so it counts as a first run.
    const bool first_run_for_version = settings.autostart_reconciliation_version != version;
    if (first_run_for_version) {
        settings.autostart_reconciliation_version = std::string(version);
        // The marker is saved before any restoring, so a failed restore is not tried again for
        // this version.
        auto saved = save();
        if (!saved) {
            return base::fail(
                fmt::format("Failed to save autostart reconciliation marker: {}", saved.error().message()));
        }
    }

    // Empty means the preference stays as it is. At most one of `adopt` and `restore` is set, and
    // neither when status and preference already agree.
    std::optional<bool> adopt;
    bool restore = false;
    switch (*status) {
        case StartOnBootStatus::Enabled:
            if (!settings.start_on_boot) adopt = true;
            break;
        case StartOnBootStatus::Blocked:
            // The user's switch-off in Windows wins over the stored preference, and the
            // registration is not rewritten.
            if (settings.start_on_boot) adopt = false;
            break;
        case StartOnBootStatus::NotRegistered:
            if (settings.start_on_boot) {
                // With the marker at "1.0", version "1.1" and the preference on, a missing entry
                // is restored. If it is missing again at the next start of "1.1", the removal is
                // taken as intended and the preference goes off.
                if (first_run_for_version) {
                    restore = true;
                } else {
                    adopt = false;
                }
            }
            break;
    }

    if (adopt) {
        settings.start_on_boot = *adopt;
        // Starting minimized is cleared along with start at log-in; adopting true leaves it
        // untouched.
        if (!*adopt) settings.start_minimized = false;
        auto saved = save();
        if (!saved) return base::fail(fmt::format("Failed to save config: {}", saved.error().message()));
        LOG_WARN(log_target, "Startup settings changed autostart; updated the persisted preference",
                 logging::event_id("autostart.external_state.reconciled"), logging::field("enabled", *adopt));
    }
    if (restore) {
        auto restored = set_autostart_enabled(app, platform, true);
        if (!restored) return restored;
        LOG_INFO(log_target, "Restored missing autostart registration once for this app version",
                 logging::event_id("autostart.registration.restored"), logging::field("version", version));
    }
    return {};
}

}  // namespace ostrelle::autostart
