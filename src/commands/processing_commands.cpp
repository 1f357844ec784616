/*
 * Changes the sound processing, the input device and the mute state at a page's request. The noise
 * and voice settings share one path: refuse without the driver, send the engine a command, update
 * the shared state, then save to the file. The running sound therefore changes even if the save
 * fails, and the page hears of that failure. A device change and a mute go through routines shared
 * with other code, and an engine retry is a bare command. The adapters at the end read the
 * arguments and finish each call.
 */
#include "commands/processing_commands.h"

#include <algorithm>

#include "audio/driver.h"
#include "config/store.h"
#include "state/app_state.h"
#include "state/device_selection.h"

namespace ostrelle::commands {

namespace {

// The event that tells the windows which input device was accepted.
constexpr std::string_view kInputDeviceChanged = "input-device-changed";

// Loads, changes and saves the whole record under the store's lock, naming the step that failed.
CommandStatus save_setting(platform::Platform& platform, const state::AppStateInner& state,
                           const std::function<void(config::AppConfig&)>& change) {
    // Built for this one save from the platform's file services; nothing is kept between calls.
    config::ConfigStore store(platform.files);
    auto saved = store.update_if_changed(state.app_data_dir, [&](config::AppConfig& config) {
        change(config);
        // Answers that the record has changed without comparing, so the file is saved even when
        // the new value equals the old one.
        return true;
    });
    if (saved) return {};
    const auto& failure = saved.error();
    // The store says which step failed, so the page can tell an unreadable file from one that
    // could not be written. A load failure means that the change was not saved.
    if (failure.step == config::ConfigStore::Step::Load)
        return tl::unexpected(fmt::format("Failed to load config: {}", failure.error.chain()));
    return tl::unexpected(fmt::format("Failed to save config: {}", failure.error.chain()));
}

// Asks the device layer on each call and caches nothing, so a driver installed while the program
// runs is noticed at the next request.
bool driver_missing(platform::Platform& platform) { return !audio::virtual_mic_driver_installed(platform.device_io); }

// An engine that has ended is not the page's problem: the setting still takes effect on the next
// start through the file.
void tell_engine(state::AppStateInner& state, audio::EngineCommand command) {
    (void)state.engine_commands.send(std::move(command));
}

}  // namespace

CommandStatus set_nc_enabled(platform::Platform& platform, state::AppStateInner& state, bool enabled) {
    // Comes before the three changes below, so without the driver neither the engine, the shared
    // state nor the file is touched.
    if (driver_missing(platform)) return tl::unexpected(std::string(kDriverMissing));
    // Engine, shared state and file are changed in this order. A failed save returns an error but
    // does not undo the first two, so the new value holds until the program ends.
    tell_engine(state, {audio::EngineCommand::SetNcEnabled{enabled}});
    state.nc_enabled.store(enabled);
    return save_setting(platform, state, [&](config::AppConfig& c) { c.nc_enabled = enabled; });
}

CommandStatus set_vad_enabled(platform::Platform& platform, state::AppStateInner& state, bool enabled) {
    if (driver_missing(platform)) return tl::unexpected(std::string(kDriverMissing));
    // Goes out before the flag is stored, as in set_nc_enabled; a send that fails is ignored and
    // the setting is still stored and saved.
    tell_engine(state, {audio::EngineCommand::SetVadEnabled{enabled}});
    state.vad_enabled.store(enabled);
    return save_setting(platform, state, [&](config::AppConfig& c) { c.vad_enabled = enabled; });
}

// Limits the values instead of rejecting them: a threshold of 1.2 becomes 0.95 and one of 0
// becomes 0.05. The page is not told that its value was changed.
CommandStatus set_vad_gate(platform::Platform& platform, state::AppStateInner& state, bool enabled, float threshold,
                           std::uint32_t release_ms) {
    if (driver_missing(platform)) return tl::unexpected(std::string(kDriverMissing));
    // NaN fails both comparisons and would pass std::clamp unchanged; it is treated as the low end.
    const float clamped = std::min(0.95F, std::max(0.05F, threshold));
    // Just the upper end needs a limit, since the type has no negatives: 5000 becomes 2000 and 0
    // stays 0. The explicit type is needed because std::min wants both arguments alike.
    const std::uint32_t release = std::min<std::uint32_t>(release_ms, 2000);
    const audio::VadGateSettings settings{enabled, clamped, release};
    tell_engine(state, {audio::EngineCommand::SetVadGate{settings}});
    {
        // The three fields must change together, so a mutex is used where the plain switches store
        // one atomic-style flag. The inner block releases it before the slow file save.
        std::lock_guard<std::mutex> lock(state.vad_gate_mutex);
        state.vad_gate = settings;
    }
    return save_setting(platform, state, [&](config::AppConfig& c) {
        c.vad_gate_enabled = enabled;
        // Saves the limited values, the same ones the engine got, so a restart brings back the
        // same gate.
        c.vad_gate_threshold = clamped;
        c.vad_gate_release_ms = release;
    });
}

CommandResult<std::string> set_device(App& app, platform::Platform& platform, state::AppStateInner& state,
                                      std::string_view device_id) {
    // Both the file and the engine are handled by this call. An error ends the function before the
    // event, so windows hear of accepted devices alone.
    auto accepted = state::update_config_and_engine(state, platform, device_id);
    if (!accepted) return tl::unexpected(std::move(accepted.error()));
    (void)app.emit_all(kInputDeviceChanged, Json(*accepted));
    // Returns the id that was accepted, which the page should use in place of the one it sent. The
    // move comes last because the event above still reads the value.
    return std::move(*accepted);
}

CommandStatus set_muted(mute_control::MuteControl& control, bool muted) {
    // The final true makes the mute persist, unlike the mute of a hotkey mode change, which passes
    // false.
    auto result = mute_control::apply_mute(control, muted ? mute_control::MuteAction::Mute
                                                          : mute_control::MuteAction::Unmute,
                                           mute_control::MuteSource::MainUi, true);
    if (!result) return tl::unexpected(std::move(result.error()));
    return {};
}

CommandResult<bool> toggle_mute(mute_control::MuteControl& control) {
    // The routine's answer is passed on as it is, so the page gets the resulting state and need
    // not work it out from its own copy.
    return mute_control::apply_mute(control, mute_control::MuteAction::Toggle, mute_control::MuteSource::MainUi,
                                    true);
}

CommandStatus retry_audio_engine(state::AppStateInner& state) {
    // A failed send is reported here, unlike in tell_engine: a retry is not saved anywhere, so a
    // lost command would have no later effect.
    if (!state.engine_commands.send({audio::EngineCommand::Retry{}}))
        return tl::unexpected(std::string("Failed to request an audio engine retry: sending on a disconnected channel"));
    return {};
}

bool EngineChannelMute::send_set_muted(bool muted) {
    // Gives true once the command is on the channel; the engine may act on it later.
    return state_.engine_commands.send({audio::EngineCommand::SetMuted{muted}}).has_value();
}

// ---- adapters ----

namespace {

// The mute routine's services: the shell side (events and the tray) is the one start-up
// registers for every mute change; the engine side is the shared state's channel.
void run_mute(App& app, Call& call, bool toggle) {
    // Serves both mute commands, so they build the same services and differ in one argument and
    // the function called at the end.
    ArgReader args(app, call);
    auto state = args.state();
    auto platform = args.platform();
    auto shell = args.injected<mute_control::MuteShell>("muteShell");
    std::optional<bool> muted;
    // Read just for set_muted, so a toggle call is not rejected for lacking "muted". The
    // dereference at the end is reached on the other path alone, where the check has shown that
    // the value is there.
    if (!toggle) muted = args.boolean("muted");
    if (!args.ok()) return args.reject();
    // The engine, the store and the control are locals that work together by reference, so the
    // mute must finish before this function returns, as the direct calls below ensure.
    EngineChannelMute engine(*state);
    config::ConfigStore store(platform->files);
    mute_control::MuteControl control{state->mute,       *shell, engine, *state->endpoint_control, store,
                                      state->app_data_dir, platform->sound};
    if (toggle) return finish(call, toggle_mute(control));
    finish(call, set_muted(control, *muted));
}

// The command names and argument names here are the page's interface. A new row also needs its
// arguments checked with ok() before they are used.
const CommandSpec kProcessingCommands[] = {
    {"set_nc_enabled", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto enabled = args.boolean("enabled");
         if (!args.ok()) return args.reject();
         finish(call, set_nc_enabled(*platform, *state, *enabled));
     }},
    {"set_vad_enabled", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto enabled = args.boolean("enabled");
         if (!args.ok()) return args.reject();
         finish(call, set_vad_enabled(*platform, *state, *enabled));
     }},
    {"set_vad_gate", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto enabled = args.boolean("enabled");
         auto threshold = args.f32("threshold");
         auto release = args.u32("releaseMs");
         // A single missing or mistyped argument rejects the whole call, so the gate is not
         // changed in part.
         if (!args.ok()) return args.reject();
         finish(call, set_vad_gate(*platform, *state, *enabled, *threshold, *release));
     }},
    {"set_device", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto device_id = args.text("deviceId");
         if (!args.ok()) return args.reject();
         finish(call, set_device(app, *platform, *state, *device_id));
     }},
    {"set_muted", Mode::Sync, [](App& app, Call& call) { run_mute(app, call, false); }},
    {"toggle_mute", Mode::Sync, [](App& app, Call& call) { run_mute(app, call, true); }},
    {"retry_audio_engine", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, retry_audio_engine(*state));
     }},
};

}  // namespace

// Returns a view of the static rows without copying them.
std::span<const CommandSpec> processing_commands() { return kProcessingCommands; }

}  // namespace ostrelle::commands
