/*
 * Feeds the level and noise metrics to the windows that ask for them through bits in a shared
 * atomic. The loop blocks while no known bit is set, sleeps one period, then sends a round, so a
 * window's first data comes a period after the thread wakes for it.
 */
#include "app/level_emitter.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "audio/visualization/audio_metrics.h"

namespace ostrelle::app {
namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(50);

// JSON has no number for NaN or infinity, so such a level is sent as null.
base::Json level_json(float level) {
    if (!std::isfinite(level)) return base::Json();
    return base::Json(level);
}

}  // namespace

void LevelEmitter::tick() {
    const std::uint32_t bits = context_.consumers->load(std::memory_order_acquire);
    const bool main = (bits & state::kMainSpectrum) != 0;
    const bool guide = (bits & state::kGuideMonitor) != 0;
    const bool widget = (bits & state::kWidgetLevel) != 0;
    // The last bit may have been cleared during the sleep that precedes this round.
    if (!main && !guide && !widget) return;

    const base::Json level = level_json(context_.level->load(std::memory_order_acquire));
    auto& app = *context_.app;
    if (main || guide) {
        audio::visualization::AudioMetrics copy;
        {
            // Only the copy is made under the lock; building the JSON and emitting happen after
            // its release.
            std::lock_guard<std::mutex> lock(context_.metrics->mutex);
            copy = context_.metrics->metrics;
        }
        const base::Json metrics = audio::visualization::to_json(copy);
        if (main) {
            (void)app.emit_to("main", "audio-level", level);
            (void)app.emit_to("main", "noise-metrics", metrics);
        }
        if (guide) {
            (void)app.emit_to("guide", "audio-level", level);
            (void)app.emit_to("guide", "noise-metrics", metrics);
        }
    }
    if (widget) (void)app.emit_to("widget", "audio-level", level);
}

void LevelEmitter::rest_until_wanted() {
    constexpr std::uint32_t kAny = state::kMainSpectrum | state::kWidgetLevel | state::kGuideMonitor;
    for (;;) {
        const std::uint32_t bits = context_.consumers->load(std::memory_order_acquire);
        if ((bits & kAny) != 0) return;
        // Returns at once if the bits no longer equal the value just loaded, so a bit set between
        // load and wait is not missed. The loop then checks again, since the change may concern
        // other bits.
        context_.consumers->wait(bits, std::memory_order_acquire);
    }
}

void audio_feed_emitter(LevelEmitterContext context, base::Clock& clock) {
    LevelEmitter emitter(std::move(context));
    for (;;) {
        emitter.rest_until_wanted();
        clock.sleep_for(kTickPeriod);
        emitter.tick();
    }
}

}  // namespace ostrelle::app
