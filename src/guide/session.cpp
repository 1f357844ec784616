/*
 * Runs one interactive recording on its own thread and hands the result to whoever stops it.
 * start() spawns the thread and fills the session slot; the thread shares only the stop flag and a
 * result slot with it, and stop() empties the session slot, joins and returns the result. The
 * mutex guards the session slot, while the join is what makes the result readable. A session that
 * has run its full length still occupies the slot until stop() collects it.
 */
#include "guide/session.h"

#include <algorithm>
#include <string>

#include "logging/log.h"

namespace ostrelle::guide {

RecordingPlan plan_recording(std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms) {
    RecordingPlan plan;
    plan.length_ms = std::clamp<std::uint32_t>(max_duration_ms, 1000, 10000);
    plan.discard_ms = std::min<std::uint32_t>(discard_initial_ms, 1000);
    plan.total = std::size_t{plan.length_ms + plan.discard_ms} * kSamplesPerMs;
    plan.discarded = std::size_t{plan.discard_ms} * kSamplesPerMs;
    // The 12,000 samples are 250 ms of kept audio beyond the discarded start. For a request of
    // 30,000 ms with 300 ms discarded, total is 494,400, discarded 14,400 and this minimum 26,400.
    plan.minimum_before_stop = std::min(plan.total, plan.discarded + 12000);
    return plan;
}

// Takes no lock, so no other thread may still be using the object.
RecordingSessions::~RecordingSessions() {
    if (session_) {
        session_->stop->store(true);
        (void)session_->thread.join();
    }
}

bool RecordingSessions::active() const {
    std::lock_guard lock(mutex_);
    return session_.has_value();
}

base::Status RecordingSessions::start(const GuideContext& context, std::string_view device_id,
                                      std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms) {
    const RecordingPlan plan = plan_recording(max_duration_ms, discard_initial_ms);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Held until the slot is filled, so two concurrent starts cannot both find it empty.
    std::lock_guard lock(mutex_);
    if (session_) return base::fail("A guide recording session is already active");
    LOG_INFO(kLogTarget, "Guide: starting interactive recording session", logging::text_field("device", device_id),
             logging::field("max_duration_ms", plan.length_ms), logging::field("discard_initial_ms", plan.discard_ms));
    auto result = std::make_shared<std::optional<base::Result<GuideRecording>>>();
    auto thread = context.threads.spawn(
        "guide-recording", [context, device = std::string(device_id), plan, stop, result] {
            auto samples = guide_capture_samples(context, device, plan.total, plan.minimum_before_stop, stop);
            if (!samples) {
                *result = base::fail(samples.error().context("Failed to capture guide sample"));
                return;
            }
            // A capture may end up shorter than the part to discard; the limit keeps subspan in
            // range and gives an empty recording.
            const std::size_t drop = std::min(plan.discarded, samples->size());
            *result = guide_recording_from_samples(std::span(*samples).subspan(drop));
        });
    // The slot has not been filled yet, so a failed spawn leaves it free for another start.
    if (!thread) return base::fail(thread.error().context("Failed to start guide recording thread"));
    session_ = Session{std::move(stop), std::move(*thread), std::move(result)};
    return {};
}

base::Result<GuideRecording> RecordingSessions::stop(bool stop_early) {
    std::optional<Session> session;
    {
        std::lock_guard lock(mutex_);
        // Taking the session out under the lock and joining outside it keeps start() and active()
        // from waiting for the recording to end. A second stop() meanwhile finds no session.
        session.swap(session_);
    }
    if (!session) return base::fail("No guide recording session is active");
    // Without this the join waits until the capture ends by itself.
    if (stop_early) session->stop->exchange(true);
    // The result is read only after the join, which orders it after the thread's write.
    if (auto joined = session->thread.join(); !joined || !session->result->has_value()) {
        return base::fail("Guide recording thread panicked");
    }
    // A capture failure also arrives here, as the error the thread stored.
    return std::move(**session->result);
}

namespace {
// Never destroyed: a session left at exit must not be joined during static destruction.
RecordingSessions& process_sessions() {
    static auto* sessions = new RecordingSessions;
    return *sessions;
}
}  // namespace

base::Status guide_start_recording_session(const GuideContext& context, std::string_view device_id,
                                           std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms) {
    return process_sessions().start(context, device_id, max_duration_ms, discard_initial_ms);
}

base::Result<GuideRecording> guide_stop_recording_session(bool stop_early) { return process_sessions().stop(stop_early); }

}  // namespace ostrelle::guide
