// Switching noise suppression, voice activity and the voice gate, choosing the input, muting,
// and asking the engine to try again. Each tells the engine first, then the shared state, then
// saves config.toml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "mute_control/mute_control.h"

namespace ostrelle::commands {

CommandStatus set_nc_enabled(platform::Platform& platform, state::AppStateInner& state, bool enabled);
CommandStatus set_vad_enabled(platform::Platform& platform, state::AppStateInner& state, bool enabled);
// Threshold to 0.05..0.95 and release to at most 2000 ms before anything sees them.
CommandStatus set_vad_gate(platform::Platform& platform, state::AppStateInner& state, bool enabled, float threshold,
                           std::uint32_t release_ms);
// The accepted id, also announced as "input-device-changed".
CommandResult<std::string> set_device(App& app, platform::Platform& platform, state::AppStateInner& state,
                                      std::string_view device_id);
CommandStatus set_muted(mute_control::MuteControl& control, bool muted);
CommandResult<bool> toggle_mute(mute_control::MuteControl& control);
CommandStatus retry_audio_engine(state::AppStateInner& state);

// The engine side of a mute change: SetMuted on the shared state's engine channel.
class EngineChannelMute final : public mute_control::MuteEngine {
public:
    explicit EngineChannelMute(state::AppStateInner& state) : state_(state) {}
    bool send_set_muted(bool muted) override;

private:
    state::AppStateInner& state_;
};

}  // namespace ostrelle::commands
