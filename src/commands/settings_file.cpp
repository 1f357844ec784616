/*
 * Loads, saves and updates config.toml in the state's data directory, turning store errors into
 * one-line texts that name the step that failed. Nothing is cached here, so each load asks the
 * config code again.
 */
#include "commands/settings_file.h"

#include <fmt/format.h>

#include "config/store.h"

namespace ostrelle::commands {

CommandResult<config::AppConfig> load_settings(state::AppStateInner& state, platform::Platform& platform) {
    auto loaded = config::load_config(state.app_data_dir, platform);
    if (!loaded) return tl::unexpected(fmt::format("Failed to load config: {}", loaded.error().chain()));
    return std::move(*loaded);
}

// Hands over the record whole, without merging it with the file here; update_settings is the way
// to change single keys.
CommandResult<void> save_settings(const config::AppConfig& settings, state::AppStateInner& state,
                                  platform::Platform& platform) {
    auto saved = config::save_config(settings, state.app_data_dir, platform);
    if (!saved) return tl::unexpected(fmt::format("Failed to save config: {}", saved.error().chain()));
    return {};
}

CommandResult<config::AppConfig> update_settings(state::AppStateInner& state, platform::Platform& platform,
                                                 const std::function<void(config::AppConfig&)>& change) {
    config::ConfigStore store(platform.files);
    auto updated = store.update_if_changed(state.app_data_dir, [&](config::AppConfig& config) {
        change(config);
        // Reports a change even if the callback left the values as they were.
        return true;
    });
    if (updated) return std::move(*updated);
    const auto& failed = updated.error();
    // A Step::Load failure gives "Failed to load config: ...", the same words as load_settings.
    const char* what = failed.step == config::ConfigStore::Step::Load ? "load" : "save";
    return tl::unexpected(fmt::format("Failed to {} config: {}", what, failed.error.chain()));
}

}  // namespace ostrelle::commands
