// The virtual microphone's output level, the local monitor, and which live views are on screen.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/encoders.h"

namespace ostrelle::commands {

CommandResult<virtual_mic::VirtualMicOutputLevel> get_virtual_mic_output_level(state::AppStateInner& state);
// Announced as "virtual-mic-output-level-changed" with the level read back.
CommandResult<virtual_mic::VirtualMicOutputLevel> set_virtual_mic_output_level(App& app, platform::Platform& platform,
                                                                               state::AppStateInner& state,
                                                                               float percent);
CommandResult<audio::MonitorState> get_virtual_mic_monitor_state(state::AppStateInner& state);
CommandResult<audio::MonitorState> set_virtual_mic_monitor_volume(platform::Platform& platform,
                                                                  state::AppStateInner& state, float volume);
CommandResult<audio::MonitorState> set_virtual_mic_monitor_enabled(platform::Platform& platform,
                                                                   state::AppStateInner& state, bool enabled);
CommandStatus set_visualization_consumer(state::AppStateInner& state, std::string_view consumer, bool active);

// The consumer bit a page's name stands for (both spellings, exact bytes), or 0.
std::uint32_t visualization_consumer_bit(std::string_view consumer);

}  // namespace ostrelle::commands
