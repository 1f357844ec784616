// "level-emitter": every 50 ms the output level and the noise metrics go to the windows whose
// visualisation bit is set. The thread is a loop over LevelEmitter::tick() after a 50 ms sleep;
// while no bit is set it sleeps until one is (whoever sets a bit notifies the bitset).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/visualization/visualization_worker.h"
#include "base/clock.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"

namespace ostrelle::app {

struct LevelEmitterContext {
    platform::shell::AppHandle app;
    std::shared_ptr<state::VisualizationConsumers> consumers;
    std::shared_ptr<std::atomic<float>> level;
    std::shared_ptr<audio::visualization::MetricsCell> metrics;
};

class LevelEmitter {
public:
    explicit LevelEmitter(LevelEmitterContext context) : context_(std::move(context)) {}

    // One round of emits: main (level, metrics), guide (level, metrics), widget (level).
    void tick();

    // Returns once a window wants data, at once if one does already.
    void rest_until_wanted();

private:
    LevelEmitterContext context_;
};

[[noreturn]] void audio_feed_emitter(LevelEmitterContext context, base::Clock& clock);

}  // namespace ostrelle::app
