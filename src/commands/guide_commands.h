// The setup guide's audio: its live input monitor, dry samples, processed samples and the
// interactive recording. The audio work runs on the blocking pool, never on a runtime worker or
// the event-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "commands/dispatch.h"
#include "guide/processing.h"
#include "guide/recording.h"

namespace ostrelle::commands {

// A label passed as the model source by run_guide_sample and process_guide_recording, not a file
// path to open.
inline constexpr std::string_view kGuideModelSource = "<embedded encrypted models>";

// Returns as soon as the start has succeeded or failed; what the monitor measures arrives
// afterwards as window events.
CommandResult<void> start_guide_input_monitor(platform::shell::App& app, state::AppStateInner& state,
                                              platform::Platform& platform, const std::string& device_id);
// Has no result, so a caller cannot learn from it whether a monitor was running.
void stop_guide_input_monitor();
// Blocks the caller until the recording is finished or has failed, so it must not be called from
// the event-loop thread.
CommandResult<guide::GuideRecording> record_guide_sample(platform::shell::App& app, state::AppStateInner& state,
                                                         platform::Platform& platform, const std::string& device_id,
                                                         std::uint32_t duration_ms);
// Records and processes in one call. The factory is used before the call returns, so a temporary
// may be passed.
CommandResult<guide::GuideSampleResult> run_guide_sample(
    platform::shell::App& app, state::AppStateInner& state, platform::Platform& platform, const std::string& device_id,
    const std::string& environment, std::uint32_t duration_ms,
    const guide::ProcessorFactory& factory = guide::default_processor_factory());
CommandResult<guide::GuideSampleResult> process_guide_recording(
    platform::shell::App& app, const std::string& wav_base64, const std::string& environment,
    const guide::ProcessorFactory& factory = guide::default_processor_factory());
// Begins a session and returns without audio; pair it with stop_guide_recording, which hands over
// the recording.
CommandResult<void> start_guide_recording(platform::shell::App& app, state::AppStateInner& state,
                                          platform::Platform& platform, const std::string& device_id,
                                          std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms);
CommandResult<guide::GuideRecording> stop_guide_recording(platform::shell::App& app, bool stop_early);

}  // namespace ostrelle::commands
