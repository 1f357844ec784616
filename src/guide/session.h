// The interactive recording: a start that launches a recording thread and returns, a stop that
// ends it early (or lets it run its length) and returns its recording. One session at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "guide/capture.h"
#include "guide/context.h"
#include "guide/recording.h"
#include "platform/thread.h"

namespace ostrelle::guide {

// What a start asks the recording thread to capture, in samples at 48 kHz.
struct RecordingPlan {
    std::uint32_t length_ms = 0;   // clamped to 1,000..10,000
    std::uint32_t discard_ms = 0;  // at most 1,000
    std::size_t total = 0;
    std::size_t discarded = 0;
    std::size_t minimum_before_stop = 0;
};
RecordingPlan plan_recording(std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms);

// The session slot. The program has one (guide_start_recording_session and friends); tests make
// their own.
class RecordingSessions {
public:
    RecordingSessions() = default;
    RecordingSessions(const RecordingSessions&) = delete;
    RecordingSessions& operator=(const RecordingSessions&) = delete;
    // Stops (early) and joins a session still held.
    ~RecordingSessions();

    base::Status start(const GuideContext& context, std::string_view device_id, std::uint32_t max_duration_ms,
                       std::uint32_t discard_initial_ms);
    base::Result<GuideRecording> stop(bool stop_early);

    bool active() const;

private:
    struct Session {
        StopFlag stop;
        platform::JoinHandle thread;
        std::shared_ptr<std::optional<base::Result<GuideRecording>>> result;
    };

    mutable std::mutex mutex_;
    std::optional<Session> session_;
};

base::Status guide_start_recording_session(const GuideContext& context, std::string_view device_id,
                                           std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms);
base::Result<GuideRecording> guide_stop_recording_session(bool stop_early);

}  // namespace ostrelle::guide
