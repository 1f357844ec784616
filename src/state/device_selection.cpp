/*
 * Keeps three things in step when the input device changes: the settings file, the engine and the
 * in-memory selection. A user's choice goes to the file first, then to the engine, then to memory.
 * An automatic choice is worked out from a copy of the selection and applied later, provided the
 * selection is still the same. Both paths change the selection under device_selection_mutex.
 */
#include "state/device_selection.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "config/store.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::state {
namespace {

constexpr std::string_view kTarget = "ostrelle";

// False means the engine's channel is closed; true says only that the command was queued, not that
// the device was opened.
bool send_set_device(AppStateInner& state, const std::string& id) {
    return state.engine_commands.send(audio::EngineCommand{audio::EngineCommand::SetDevice{id}}).has_value();
}

}  // namespace

tl::expected<std::string, std::string> update_config_and_engine(AppStateInner& state, platform::Platform& platform,
                                                                std::string_view requested_id) {
    // Held across the file write and the send, so an automatic choice cannot slip in between them.
    // The mutex is not recursive: nothing called from here may lock it again.
    std::lock_guard<std::mutex> lock(state.device_selection_mutex);

    auto validated = devices::validate_device_selection(platform.audio_devices, requested_id);
    if (!validated) return tl::unexpected(validated.error().message());
    const std::string id = *validated;

    // Each change of the file is one read-modify-write of this key alone: other settings may change
    // meanwhile.
    const config::ConfigStore store(platform.files);
    // Filled inside the update callback, so it is the value this very write replaces and the right
    // one to put back.
    config::DeviceSelection previous;
    auto saved = store.update_if_changed(state.app_data_dir, [&](config::AppConfig& c) {
        previous = c.selected_device;
        c.selected_device = devices::selection_from_id(id);
        return true;
    });
    if (!saved) {
        const bool load = saved.error().step == config::ConfigStore::Step::Load;
        return tl::unexpected(
            fmt::format("Failed to {} config: {}", load ? "load" : "save", saved.error().error.message()));
    }

    // Choosing the device already in use sends no command. If a fallback had moved to "B" and the
    // user now picks "B", only the file and the remembered id change.
    if (id != state.device_selection.selected_id) {
        if (!send_set_device(state, id)) {
            // The engine never got the command and selected_id is still the old one, so restoring
            // the file makes all three agree again. When that fails too, the caller gets both
            // errors.
            auto restored = store.update(state.app_data_dir, [&](config::AppConfig& c) { c.selected_device = previous; });
            if (restored) return tl::unexpected(fmt::format("Failed to update audio engine: {}", kDisconnectedChannelText));
            return tl::unexpected(fmt::format("Failed to update audio engine: {}; also failed to restore config: {}",
                                              kDisconnectedChannelText, restored.error().message()));
        }
        state.device_selection.selected_id = id;
    }
    // A choice by the user ends any automatic fallback.
    state.device_selection.remembered_id.reset();
    return id;
}

// Returns nullopt when nothing needs to change. Example: "A" is selected and vanishes, giving
// {kNoInputId, remembered "A"}; once "A" is back, the next call gives {"A", nothing remembered,
// restores true}.
std::optional<AutomaticInputDecision> normalize_device_selection(const DeviceSelection& current,
                                                                 const std::optional<std::string>& candidate,
                                                                 bool selected_available, bool remembered_available) {
    const std::string& selected = current.selected_id;
    const auto& remembered = current.remembered_id;
    const bool follows_default =
        selected == devices::kDefaultId || (remembered && *remembered == devices::kDefaultId);

    // Following the default is remembered as kDefaultId while a concrete device is in use. From
    // kDefaultId, candidate "B" gives {"B", kDefaultId}; a later candidate "C" gives {"C",
    // kDefaultId}; no candidate goes back to kDefaultId with nothing remembered.
    if (follows_default) {
        const std::string target = candidate ? *candidate : std::string(devices::kDefaultId);
        if (target == selected) return std::nullopt;
        if (target == devices::kDefaultId) return AutomaticInputDecision{target, std::nullopt, false};
        return AutomaticInputDecision{target, std::string(devices::kDefaultId), false};
    }
    if (selected.empty() || selected == devices::kNoInputId) {
        if (remembered && remembered_available) return AutomaticInputDecision{*remembered, std::nullopt, true};
        return std::nullopt;
    }
    // A device the user picked by name is not swapped for the candidate: capture stops at
    // kNoInputId until that device returns.
    if (selected_available) return std::nullopt;
    return AutomaticInputDecision{std::string(devices::kNoInputId), selected, false};
}

bool apply_automatic_input_selection(AppStateInner& state, platform::Platform& platform,
                                     const AutomaticInputDecision& decision, const DeviceSelection& basis) {
    std::lock_guard<std::mutex> lock(state.device_selection_mutex);
    DeviceSelection& cell = state.device_selection;
    // The decision was made from a copy without this lock. If the user picked "C" while a decision
    // based on "A" was on its way, the ids differ and the user's choice stands.
    if (cell.selected_id != basis.selected_id || cell.remembered_id != basis.remembered_id) {
        LOG_DEBUG(kTarget, "Skipping stale automatic input selection",
                  logging::field("expected_device", basis.selected_id),
                  logging::field("actual_device", cell.selected_id), logging::field("target", decision.device));
        return false;
    }
    if (decision.device != cell.selected_id) {
        if (!send_set_device(state, decision.device)) {
            LOG_WARN(kTarget, "Failed to apply automatic input selection",
                     logging::field("error", kDisconnectedChannelText), logging::field("target", decision.device));
            // Neither id has been touched yet, so the selection still names the device the engine
            // was last told to use.
            return false;
        }
        LOG_INFO(kTarget, "Applying automatic input device selection", logging::field("device", decision.device));
        cell.selected_id = decision.device;
        // Only a return to the user's device is written: moving away keeps the user's choice on file.
        if (decision.restores) save_selected_input_device(state.app_data_dir, platform, decision.device);
    }
    // Set even when the device stays the same, since a decision may change only what is
    // remembered.
    cell.remembered_id = decision.remembered;
    return true;
}

void save_selected_input_device(const std::filesystem::path& app_data_dir, platform::Platform& platform,
                                std::string_view id) {
    auto loaded = config::load_config(app_data_dir, platform);
    if (!loaded) {
        LOG_WARN(kTarget, "Failed to load config while saving selected input device",
                 logging::field("error", loaded.error().message()));
        // Stopping here keeps a file that could not be read from being overwritten.
        return;
    }
    loaded->selected_device = devices::selection_from_id(id);
    if (auto saved = config::save_config(*loaded, app_data_dir, platform); !saved) {
        LOG_WARN(kTarget, "Failed to save selected input device", logging::field("error", saved.error().message()));
    }
}

}  // namespace ostrelle::state
