/*
 * Creates the events and the timer used for waking and pacing, turning platform errors into
 * messages that name the object concerned. Creating a timer does not start it: arm_pacing_timer
 * must be called afterwards.
 */
#include "audio/wake.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace ostrelle::audio::wake {

namespace {

// The event starts unset, so a wait blocks until the first signal, and auto-reset lets one waiter
// through per signal. The name appears in the error text but is not given to the event.
base::Result<SharedEvent> create_auto_reset_event(platform::Sync& sync, std::string_view name) {
    auto event = sync.create_event(/*manual_reset=*/false, /*initially_set=*/false);
    if (!event) return base::fail(fmt::format("Failed to create {} event: {}", name, event.error().text()));
    return std::move(*event);
}

}  // namespace

base::Result<SharedEvent> create_frame_ready_event(platform::Sync& sync) {
    return create_auto_reset_event(sync, "frame-ready");
}

base::Result<SharedEvent> create_pipeline_event(platform::Sync& sync) {
    return create_auto_reset_event(sync, "pipeline");
}

base::Result<PacingTimer> create_pacing_timer(platform::Sync& sync) {
    auto high = sync.create_waitable_timer(/*high_resolution=*/true);
    if (high) {
        LOG_DEBUG(kLogTarget, "Pacing timer created (high resolution)");
        return PacingTimer{std::move(*high), true};
    }
    // Losing high resolution is a warning; creation fails only if the standard timer is refused as
    // well. The flag in the result tells the caller which kind it got.
    LOG_WARN(kLogTarget,
             fmt::format("High-resolution timer unavailable ({}); using standard waitable timer", high.error().text()));
    auto standard = sync.create_waitable_timer(/*high_resolution=*/false);
    if (!standard) return base::fail(fmt::format("Failed to create pacing timer: {}", standard.error().text()));
    return PacingTimer{std::move(*standard), false};
}

base::Status arm_pacing_timer(PacingTimer& timer) {
    if (!timer.timer) return base::fail("Failed to arm pacing timer: no timer");
    auto armed = timer.timer->arm(kPacingPeriod, kPacingPeriod);
    if (!armed) return base::fail(fmt::format("Failed to arm pacing timer: {}", armed.error().text()));
    return {};
}

}  // namespace ostrelle::audio::wake
