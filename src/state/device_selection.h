// Which physical microphone the engine captures: the user's choice with its settings rollback,
// and the automatic choices made after device notifications.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/platform.h"
#include "state/app_state.h"

namespace ostrelle::state {

// What a failed send on the engine's channel says.
inline constexpr std::string_view kDisconnectedChannelText = "sending on a disconnected channel";

struct AutomaticInputDecision {
    std::string device;
    std::optional<std::string> remembered;
    bool restores = false;
    friend bool operator==(const AutomaticInputDecision&, const AutomaticInputDecision&) = default;
};

// The user's choice: validate, save, tell the engine, and put the old settings back when the
// engine cannot be told. Runs with the device-selection lock held throughout. Returns the id in
// force or the text for the page.
tl::expected<std::string, std::string> update_config_and_engine(AppStateInner& state, platform::Platform& platform,
                                                                std::string_view requested_id);

// Pure: the automatic choice for a copy of the cell, given the replacement candidate and which
// of the two ids are available.
std::optional<AutomaticInputDecision> normalize_device_selection(const DeviceSelection& current,
                                                                 const std::optional<std::string>& candidate,
                                                                 bool selected_available, bool remembered_available);

// Carries out `decision` unless the cell has moved on from `basis`; true when applied.
bool apply_automatic_input_selection(AppStateInner& state, platform::Platform& platform,
                                     const AutomaticInputDecision& decision, const DeviceSelection& basis);

// Writes `id` as `selected_device`; failures are logged.
void save_selected_input_device(const std::filesystem::path& app_data_dir, platform::Platform& platform,
                                std::string_view id);

}  // namespace ostrelle::state
