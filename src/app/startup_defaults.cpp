/*
 * Compares the configuration on disk with the shared state and turns on what is configured but
 * still off. Each of the three features follows the same path: a command goes to the engine's
 * channel, then the state is updated, then the pages get an event. That order matters, because a
 * state set first would show a feature as on although the engine was never told.
 */
#include "app/startup_defaults.h"

#include <mutex>

#include "app/log_target.h"
#include "audio/driver.h"
#include "config/store.h"
#include "logging/log.h"
#include "state/device_selection.h"

namespace ostrelle::app {
namespace {

// False means the channel did not accept the command; true says only that it was queued, not that
// the engine has acted on it.
bool send(state::AppStateInner& state, audio::EngineCommand::Variant command) {
    return state.engine_commands.send(audio::EngineCommand{std::move(command)}).has_value();
}

}  // namespace

void apply_startup_processing_defaults(platform::shell::App& app, state::AppStateInner& state,
                                       platform::Platform& platform) {
    // Reads the file again instead of taking settings from the caller, so it sees what is stored
    // at this moment.
    auto loaded = config::load_config(state.app_data_dir, platform);
    if (!loaded) {
        LOG_WARN(kAppLogTarget, "Failed to load config while applying startup processing defaults",
                 logging::field("error", loaded.error().message()));
        return;
    }
    const config::AppConfig& settings = *loaded;
    // Without the driver nothing is switched on, and the configuration keeps its values.
    if (!audio::virtual_mic_driver_installed(platform.device_io)) return;

    // A feature already on in the state gets no command and no event, so repeating the call is
    // harmless.
    if (settings.nc_enabled && !state.nc_enabled.load()) {
        if (send(state, audio::EngineCommand::SetNcEnabled{true})) {
            state.nc_enabled.store(true);
            LOG_INFO(kAppLogTarget, "Noise cancellation enabled from config after startup");
            (void)app.emit_all("nc-enabled-changed", base::Json(true));
        } else {
            LOG_WARN(kAppLogTarget, "Failed to auto-enable configured startup NC",
                     logging::field("error", state::kDisconnectedChannelText));
        }
    }
    if (settings.vad_enabled && !state.vad_enabled.load()) {
        if (send(state, audio::EngineCommand::SetVadEnabled{true})) {
            state.vad_enabled.store(true);
            LOG_INFO(kAppLogTarget, "Voice activity detection enabled from config after startup");
            (void)app.emit_all("vad-enabled-changed", base::Json(true));
        } else {
            LOG_WARN(kAppLogTarget, "Failed to auto-enable configured startup VAD",
                     logging::field("error", state::kDisconnectedChannelText));
        }
    }
    if (settings.vad_gate_enabled) {
        bool gate_on = false;
        {
            // The gate is a struct, not an atomic, so it is read and written under its mutex; the
            // lock is not held during the send.
            std::lock_guard<std::mutex> lock(state.vad_gate_mutex);
            gate_on = state.vad_gate.enabled;
        }
        if (!gate_on) {
            // Threshold and release time come from the configuration too, so the whole gate is
            // replaced, not just its switch.
            const audio::VadGateSettings gate{true, settings.vad_gate_threshold, settings.vad_gate_release_ms};
            if (send(state, audio::EngineCommand::SetVadGate{gate})) {
                {
                    std::lock_guard<std::mutex> lock(state.vad_gate_mutex);
                    state.vad_gate = gate;
                }
                LOG_INFO(kAppLogTarget, "Voice gate enabled from config after startup");
                (void)app.emit_all("vad-gate-enabled-changed", base::Json(true));
            } else {
                LOG_WARN(kAppLogTarget, "Failed to auto-enable configured voice gate",
                         logging::field("error", state::kDisconnectedChannelText));
            }
        }
    }
}

}  // namespace ostrelle::app
