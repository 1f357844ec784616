// The settings store: config.toml in the application data directory, loaded, saved and changed
// whole. Nothing is cached; every reader loads the file.
//
// Every operation runs under one process-wide lock, and update_config() holds it across its whole
// load-change-save, so concurrent changes to different keys cannot undo each other. Lock order:
// mute control's `mute_lock` may be held when calling in, never taken from inside (a change
// function must not take it).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/app_config.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace ostrelle::config {

inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kConfigBackupFileName = "config.toml.bak";
inline constexpr std::string_view kLogTarget = "ostrelle::config";

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using UtcNow = std::function<UtcTime()>;

// RFC 3339 in UTC with the offset "+00:00"; the fraction has 3, 6 or 9 digits, the fewest that hold
// the sub-second part exactly, and is left out when that part is zero.
std::string rfc3339_utc(UtcTime time);

class ConfigStore {
public:
    // `now` gives the time recorded by record_onboarding_exit; the system clock when empty.
    explicit ConfigStore(platform::Files& files, UtcNow now = {});

    // Reads config.toml, first removing temporary files that saves cut short left beside it. With no
    // file, writes and returns the defaults. A file that is not TOML or
    // not an AppConfig is copied to config.toml.bak, logged, and replaced by the defaults. A file
    // that cannot be read or is not UTF-8 is left alone and the load fails. A readable file that
    // still holds legacy hotkey key codes is written back in the current form.
    base::Result<AppConfig> load(const std::filesystem::path& dir) const;

    base::Status save(const AppConfig& config, const std::filesystem::path& dir) const;

    // load, change, save as one step; returns the record as saved.
    base::Result<AppConfig> update(const std::filesystem::path& dir,
                                   const std::function<void(AppConfig&)>& change) const;

    // Records how the user left the onboarding guide, unless the same result is already recorded
    // for the current version (then nothing is written and the earlier time is kept).
    base::Result<OnboardingConfig> record_onboarding_exit(const std::filesystem::path& dir,
                                                          OnboardingResult result) const;

private:
    base::Result<AppConfig> load_locked(const std::filesystem::path& dir) const;
    base::Status save_locked(const AppConfig& config, const std::filesystem::path& dir) const;

    platform::Files& files_;
    UtcNow now_;
};

// The program's store on the platform's files.
base::Result<AppConfig> load_config(const std::filesystem::path& dir, platform::Platform& platform);
base::Status save_config(const AppConfig& config, const std::filesystem::path& dir, platform::Platform& platform);
base::Result<AppConfig> update_config(const std::filesystem::path& dir, const std::function<void(AppConfig&)>& change,
                                      platform::Platform& platform);
base::Result<OnboardingConfig> record_onboarding_exit(const std::filesystem::path& dir, OnboardingResult result,
                                                      platform::Platform& platform);

}  // namespace ostrelle::config
