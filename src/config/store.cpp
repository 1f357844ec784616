/*
 * Loads, saves and changes the settings file through platform::Files. The public methods take the
 * process-wide lock and leave the work to load_locked and save_locked, which expect it to be held.
 * load_locked goes from cleanup through attributes, bytes and UTF-8 check to the parsed record,
 * and may itself write the file. update and record_onboarding_exit put a change between
 * load_locked and save_locked. The free functions can build a new ConfigStore for each call
 * because neither the lock nor any settings live in the object.
 */
#include "config/store.h"

#include <fmt/format.h>

#include <mutex>

#include "base/utf.h"
#include "config/app_config_toml.h"
#include "config/toml_writer.h"
#include "logging/log.h"

namespace ostrelle::config {

namespace {

// One lock for every store in the process: the file is shared, whichever object reaches it.
// Recursive so that a change function that reads the settings again does not deadlock.
std::recursive_mutex& store_mutex() {
    // A function-local static is built on first use, and the language makes that safe between
    // threads.
    static std::recursive_mutex mutex;
    return mutex;
}

using base::path_text;

UtcTime system_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string rfc3339_utc(UtcTime time) {
    using namespace std::chrono;
    // floor rounds towards the earlier day, where a plain cast would round towards zero. One
    // nanosecond before the epoch thus gives 1969-12-31 and a clock of 23:59:59.999999999, not a
    // negative time of day.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<nanoseconds>(time - day)};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto fraction = static_cast<std::uint64_t>(clock.subseconds().count());
    // For example, 120000000 ns gives ".120", 250000 ns gives ".000250" and 1500 ns gives
    // ".000001500". The zero padding is needed to keep the digits in their decimal places.
    if (fraction % 1'000'000 == 0) {
        if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    return text + "+00:00";
}

// Only a reference to files is kept, so it must outlive the store. An empty now is replaced here,
// which lets later code call now_ without a check.
ConfigStore::ConfigStore(platform::Files& files, UtcNow now)
    : files_(files), now_(now ? std::move(now) : UtcNow(system_now)) {}

// The text is built in full before the file is touched, so a record that cannot be serialized
// leaves the file on disk as it was.
base::Status ConfigStore::save_locked(const AppConfig& config, const std::filesystem::path& dir) const {
    auto text = write_app_config(config);
    if (!text) return base::fail(text.error().context("Failed to serialize config"));
    if (auto written = files_.replace_file(dir / kConfigFileName, *text); !written) {
        return base::fail(written.error().context("Failed to write config file"));
    }
    return {};
}

base::Result<AppConfig> ConfigStore::load_locked(const std::filesystem::path& dir) const {
    const auto path = dir / kConfigFileName;
    // If the defaults cannot be saved the load fails, rather than returning settings that are not
    // on disk.
    const auto write_defaults = [&]() -> base::Result<AppConfig> {
        AppConfig defaults;
        if (auto saved = save_locked(defaults, dir); !saved) return tl::unexpected(saved.error());
        return defaults;
    };

    // Saves cut short by the end of the process leave their temporary files; no save can be
    // running while the lock is held.
    files_.remove_stale_temporaries(path);
    files_.remove_stale_temporaries(dir / kConfigBackupFileName);

    // Only a file that is not there counts as absent: any other failure must not lead to the user's
    // settings being overwritten with defaults.
    auto metadata = files_.metadata(path);
    // There are two layers here: the outer error means the lookup failed, while an empty optional
    // inside a success means there is no file. read_file below is tested the same way.
    if (!metadata) return base::fail(metadata.error().context("Failed to read config file"));
    if (!metadata->has_value()) return write_defaults();

    auto bytes = files_.read_file(path);
    if (!bytes) return base::fail(bytes.error().context("Failed to read config file"));
    if (!bytes->has_value()) return write_defaults();  // removed since its attributes were read
    const std::string& text = **bytes;
    if (!base::validate_utf8(text).has_value()) {
        return base::fail(base::Error("Failed to read config file", base::Error("stream did not contain valid UTF-8")));
    }

    auto config = read_app_config(std::string_view(text));
    if (!config) {
        const auto backup = dir / kConfigBackupFileName;
        // The backup must succeed before the defaults are written. If it fails, the load returns
        // here with config.toml untouched, since that may be the only copy of the user's text.
        if (auto saved = files_.replace_file(backup, text); !saved) {
            return base::fail(
                saved.error().context(fmt::format("Failed to back up corrupt config to {}", path_text(backup))));
        }
        LOG_WARN(kLogTarget, fmt::format("Config file corrupt, backed up to {}, and reset to defaults: {}",
                                         path_text(backup), config.error()));
        return write_defaults();
    }

    // The raw text is searched, not the parsed record, so either name counts wherever it stands,
    // even in a comment.
    if (text.find("vk_code") != std::string::npos || text.find("mac_key_code") != std::string::npos) {
        // The record was read; failing to tidy the file must not cost the caller its settings.
        if (auto saved = save_locked(*config, dir); !saved) {
            LOG_WARN(kLogTarget, "Failed to rewrite legacy hotkey key codes in config file",
                     logging::field("error", saved.error().chain()));
        }
    }
    // config holds its error as a string and so is a different type from the result. The explicit
    // move hands over the record without copying it.
    return std::move(*config);
}

base::Result<AppConfig> ConfigStore::load(const std::filesystem::path& dir) const {
    std::lock_guard lock(store_mutex());
    return load_locked(dir);
}

base::Status ConfigStore::save(const AppConfig& config, const std::filesystem::path& dir) const {
    std::lock_guard lock(store_mutex());
    return save_locked(config, dir);
}

// If the load fails, change is not called; if change throws, nothing is saved and the guard
// releases the lock. A change function must not save through the store itself: the recursive lock
// would let it in, but the save below would then overwrite its work with this record.
base::Result<AppConfig> ConfigStore::update(const std::filesystem::path& dir,
                                            const std::function<void(AppConfig&)>& change) const {
    std::lock_guard lock(store_mutex());
    auto config = load_locked(dir);
    if (!config) return config;
    change(*config);
    if (auto saved = save_locked(*config, dir); !saved) return tl::unexpected(saved.error());
    return config;
}

base::Result<OnboardingConfig> ConfigStore::record_onboarding_exit(const std::filesystem::path& dir,
                                                                   OnboardingResult result) const {
    std::lock_guard lock(store_mutex());
    auto config = load_locked(dir);
    if (!config) return tl::unexpected(config.error());
    // Both fields must match, so the same result under another version is recorded again with a
    // new time. Even on this early return, the load above may have created or rewritten the file.
    if (config->onboarding.version_seen == kOnboardingVersion && config->onboarding.result == result) {
        return config->onboarding;
    }
    config->onboarding.exited_at = rfc3339_utc(now_());
    config->onboarding.version_seen = kOnboardingVersion;
    config->onboarding.result = result;
    if (auto saved = save_locked(*config, dir); !saved) return tl::unexpected(saved.error());
    return config->onboarding;
}

base::Result<AppConfig> load_config(const std::filesystem::path& dir, platform::Platform& platform) {
    return ConfigStore(platform.files).load(dir);
}
base::Status save_config(const AppConfig& config, const std::filesystem::path& dir, platform::Platform& platform) {
    return ConfigStore(platform.files).save(config, dir);
}
base::Result<AppConfig> update_config(const std::filesystem::path& dir, const std::function<void(AppConfig&)>& change,
                                      platform::Platform& platform) {
    return ConfigStore(platform.files).update(dir, change);
}
base::Result<OnboardingConfig> record_onboarding_exit(const std::filesystem::path& dir, OnboardingResult result,
                                                      platform::Platform& platform) {
    return ConfigStore(platform.files).record_onboarding_exit(dir, result);
}

}  // namespace ostrelle::config
