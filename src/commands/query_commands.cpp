/*
 * Answers questions about the running program from the shared state and, where the answer lies
 * outside it, from the platform. An entry of the table gathers its handles through an ArgReader,
 * rejects the call if one could not be had, and passes the result of a plain function to finish.
 * Nothing here changes the shared state, and the two mutexes are held one after the other, so no
 * lock order arises.
 */
#include "commands/query_commands.h"

#include "audio/driver.h"
#include "devices/virtual_mic_discovery.h"
#include "state/app_state.h"

namespace ostrelle::commands {

StateSnapshot get_state(platform::Platform& platform, state::AppStateInner& state) {
    StateSnapshot snapshot;
    // One lock at a time, each only for the copy.
    {
        // The three gate values are copied under one lock, so they belong to the same setting; the
        // fields read after this block may be newer.
        std::lock_guard<std::mutex> lock(state.vad_gate_mutex);
        snapshot.vad_gate_enabled = state.vad_gate.enabled;
        snapshot.vad_gate_threshold = state.vad_gate.threshold;
        snapshot.vad_gate_release_ms = state.vad_gate.release_ms;
    }
    snapshot.muted = state.mute.muted.load();
    snapshot.nc_enabled = state.nc_enabled.load();
    snapshot.vad_enabled = state.vad_enabled.load();
    {
        std::lock_guard<std::mutex> lock(state.device_selection_mutex);
        snapshot.selected_device = state.device_selection.selected_id;
    }
    // Asked afresh: the cached flag follows the forwarder's pace, the page wants the truth now.
    snapshot.driver_installed = audio::virtual_mic_driver_installed(platform.device_io);
    snapshot.audio_engine_status = state.engine_status->get();
    snapshot.microphone_access = state.microphone_access->last.load();
    return snapshot;
}

virtual_mic::RuntimeCapabilities get_runtime_capabilities(const state::AppStateInner& state) {
    return state.runtime_capabilities;
}

// A failed inspection is an error, even where the capabilities say the microphone is unsupported,
// because the inspection runs first.
CommandResult<VirtualMicInfo> get_virtual_microphone_info(platform::Platform& platform,
                                                          const state::AppStateInner& state) {
    auto inspection = devices::inspect_virtual_microphone(platform);
    if (!inspection)
        return tl::unexpected(
            fmt::format("Failed to inspect the virtual microphone endpoint: {}", inspection.error().chain()));
    VirtualMicInfo info;
    // Both sources must agree: an endpoint found while installation is Unsupported gives installed
    // = false, though its name is still passed on.
    info.installed = state.runtime_capabilities.virtual_microphone.installation !=
                         virtual_mic::VirtualMicInstallation::Unsupported &&
                     inspection->installed;
    info.endpoint_name = inspection->endpoint_name;
    return info;
}

std::optional<VirtualMicDriverVersions> virtual_mic_driver_versions(const driver_install::VirtualMicInstaller&) {
    return std::nullopt;
}

// An empty result is a success, not a failure, and comes back with or without an installer.
std::optional<VirtualMicDriverVersions> get_virtual_mic_update(const state::AppStateInner& state) {
    if (!state.virtual_mic_installer) return std::nullopt;
    return virtual_mic_driver_versions(*state.virtual_mic_installer);
}

namespace {

// Wraps a plain value as a successful CommandResult, the form finish is given here. An empty
// optional stays a success holding nothing, so get_virtual_mic_update does not turn into a
// rejection.
template <class T>
CommandResult<T> ok(T value) {
    return value;
}

// Handles are dereferenced only after args.ok(), so a new entry must keep that order.
const CommandSpec kQueryCommands[] = {
    {"get_devices", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, ok(devices::get_devices(platform->audio_devices)));
     }},
    {"get_state", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, ok(get_state(*platform, *state)));
     }},
    {"get_runtime_capabilities", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, ok(get_runtime_capabilities(*state)));
     }},
    {"get_virtual_microphone_info", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, get_virtual_microphone_info(*platform, *state));
     }},
    {"get_virtual_mic_update", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, ok(get_virtual_mic_update(*state)));
     }},
};

}  // namespace

// The span points at a static array and stays valid while the program runs.
std::span<const CommandSpec> query_commands() { return kQueryCommands; }

}  // namespace ostrelle::commands
