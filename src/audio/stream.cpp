/*
 * Takes ownership of a stream, tries to pause it and destroys it whether or not the pause worked;
 * null is a no-op.
 */
#include "audio/stream.h"

#include "logging/log.h"

namespace ostrelle::audio {

void release_stream(std::unique_ptr<platform::AudioStream> stream) {
    if (!stream) return;
    if (auto paused = stream->pause(); !paused) {
        LOG_WARN(kStreamLogTarget, "Failed to pause audio stream before release",
                 logging::field("error", paused.error().hresult_text()));
    }
    stream.reset();
}

}  // namespace ostrelle::audio
