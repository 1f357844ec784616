/*
 * Builds the shared record from a bundle of start-up values and starts the local monitor as part
 * of construction. Cells passed in stay shared with whoever else holds them. Where a status flag,
 * counter or demand cell is null, a fresh one takes its place, so code that reads it through the
 * record needs no null check.
 */
#include "state/app_state.h"

#include <utility>

namespace ostrelle::state {

// Members are initialised in the order the record declares them, whatever the order of this list,
// so an initialiser must not read a member declared later. `init` is taken by value and its
// handles are moved out, so none may be read again after its move. Handles such as hotkey_backend
// and endpoint_control get no replacement when null.
AppStateInner::AppStateInner(platform::Platform& platform, AppStateInit init, audio::OpenMonitorStreams open_monitor)
    : engine_commands(std::move(init.engine_commands)),
      hotkey_backend(std::move(init.hotkey_backend)),
      endpoint_control(std::move(init.endpoint_control)),
      virtual_mic_installer(std::move(init.virtual_mic_installer)),
      microphone_access(std::move(init.microphone_access)),
      autostart(std::move(init.autostart)),
      runtime_capabilities(std::move(init.runtime_capabilities)),
      mute(init.muted, init.hotkey_sound_feedback),
      nc_enabled(init.nc_enabled),
      vad_enabled(init.vad_enabled),
      vad_gate(init.vad_gate),
      device_selection{std::move(init.selected_id), std::move(init.remembered_id)},
      app_data_dir(std::move(init.app_data_dir)),
      mic_in_use(init.mic_in_use ? std::move(init.mic_in_use) : std::make_shared<std::atomic<bool>>(false)),
      driver_installed(init.driver_installed ? std::move(init.driver_installed)
                                             : std::make_shared<std::atomic<bool>>(false)),
      engine_status(init.engine_status ? std::move(init.engine_status) : std::make_shared<audio::EngineStatusCell>()),
      deployment_policy(init.deployment_policy),
      visualization_consumers(init.visualization_consumers ? std::move(init.visualization_consumers)
                                                           : std::make_shared<VisualizationConsumers>(0)),
      // The local monitor starts here so that its request sender lives exactly as long as the record.
      monitor{audio::spawn_virtual_mic_monitor(
                  platform,
                  init.monitor_enabled ? std::move(init.monitor_enabled) : std::make_shared<std::atomic<bool>>(false),
                  std::move(open_monitor)),
              init.capture_demand ? std::move(init.capture_demand) : std::make_shared<audio::CaptureDemand>(),
              {},
              {}},
      update_state(std::make_shared<update::UpdateStatusCell>()) {}

}  // namespace ostrelle::state
