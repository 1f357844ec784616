// The engine's wake objects: the "frame-ready" and "pipeline" events, which other threads set to
// wake "audio-engine", and the 10 ms pacing timer that gives the engine its write cadence.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/sync.h"

namespace ostrelle::audio::wake {

inline constexpr std::string_view kLogTarget = "ostrelle::audio::wake";

// The pacing timer's first expiry and period.
inline constexpr std::chrono::milliseconds kPacingPeriod{10};

// One auto-reset event shared by the thread that sets it and the engine that waits on it; the
// handle closes when the last share is released.
using SharedEvent = std::shared_ptr<platform::Event>;

struct PacingTimer {
    std::shared_ptr<platform::WaitableTimer> timer;
    bool high_resolution = false;  // created with the high-resolution flag
};

base::Result<SharedEvent> create_frame_ready_event(platform::Sync& sync);
base::Result<SharedEvent> create_pipeline_event(platform::Sync& sync);

// Prefers a high-resolution timer and falls back to a standard one (with one warning).
base::Result<PacingTimer> create_pacing_timer(platform::Sync& sync);

// First expiry after 10 ms, then every 10 ms.
base::Status arm_pacing_timer(PacingTimer& timer);

}  // namespace ostrelle::audio::wake
