/*
 * Carries the setup guide's audio requests from a page's call to the guide's audio code and back.
 * The adapters in the table read the named arguments, reject the call if one is unusable, and
 * finish it with the result of the matching function. Functions that take a device id first ask
 * whether the microphone may be used. Recording and processing then go through on_pool, which
 * waits for a pool job and turns its failure into prefixed text, while the live monitor is started
 * directly and reports later through an event sink. A recording session is begun by one call and
 * collected by another.
 */
#include "commands/guide_commands.h"

#include <fmt/format.h>

#include <optional>

#include "commands/driver_commands.h"
#include "commands/family_encoders.h"
#include "guide/monitor.h"
#include "guide/session.h"
#include "state/app_state.h"

namespace ostrelle::commands {

namespace {

// The monitor's events go to the guide window through the shell, which only enqueues them.
class ShellGuideSink final : public guide::GuideEventSink {
public:
    // Keeps a reference, not a copy. The sink is shared with the monitor and can outlive the call
    // that made it, so the App must live at least as long as the sink.
    explicit ShellGuideSink(platform::shell::App& app) : app_(app) {}
    void emit_to(std::string_view window, std::string_view event, const base::Json& payload) override {
        (void)app_.emit_to(window, event, payload);
    }

private:
    platform::shell::App& app_;
};

// Runs `work` on the blocking pool; the command's prefix goes before the guide's own message.
template <class T, class Work>
CommandResult<T> on_pool(platform::shell::App& app, std::string_view prefix, Work&& work) {
    // Tells three cases apart after the job: still empty means that the work gave no answer,
    // otherwise it holds either the guide's error or its value.
    std::optional<base::Result<T>> outcome;
    // The job captures this frame by reference and writes outcome, which is read right below. This
    // relies on run_blocking returning after the job has ended; a version that returned early
    // would leave the job with dangling references.
    auto job = app.runtime().run_blocking([&] { outcome = work(); });
    // The order of the three checks matters: a failed job may have left outcome empty, and an
    // empty outcome must not be dereferenced to look for the guide's error.
    if (!job) return failure(fmt::format("Guide task failed: {}", job.error()));
    if (!outcome) return failure("Guide task failed: the job gave no answer");
    // Nothing is put between the two parts, so the prefix must bring its own colon and space:
    // "Guide sample failed: " and "no device" give "Guide sample failed: no device".
    if (!*outcome) return failure(fmt::format("{}{}", prefix, outcome->error().message()));
    // A void result has no value to move out, so the branch is chosen at compile time and the
    // other one is not instantiated.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        // The first star opens the optional and the second the result inside it; the move spares a
        // copy of what may be a long recording.
        return std::move(**outcome);
    }
}

// Shared by the single sample and by the start and stop of a session, so their failures read
// alike. The trailing space is part of the text.
constexpr std::string_view kRecordingFailed = "Guide recording failed: ";

}  // namespace

CommandResult<void> start_guide_input_monitor(platform::shell::App& app, state::AppStateInner& state,
                                              platform::Platform& platform, const std::string& device_id) {
    // Despite its name, refused tests true when access is allowed and holds the error when it is
    // not. That error is passed on without the monitor's prefix.
    if (auto refused = microphone_access_error(app, state); !refused) return failure(refused.error());
    // Runs on the calling thread, not through on_pool. A new sink is made for each start, and
    // shared ownership lets it live on after this function returns.
    auto started = guide::guide_start_input_monitor(guide::GuideContext::from(platform),
                                                    std::make_shared<ShellGuideSink>(app), device_id);
    if (!started) return failure(fmt::format("Guide monitor failed: {}", started.error().message()));
    return {};
}

void stop_guide_input_monitor() {
    guide::guide_stop_input_monitor();
}

CommandResult<guide::GuideRecording> record_guide_sample(platform::shell::App& app, state::AppStateInner& state,
                                                         platform::Platform& platform, const std::string& device_id,
                                                         std::uint32_t duration_ms) {
    if (auto refused = microphone_access_error(app, state); !refused) return failure(refused.error());
    // Built before the job starts and captured by reference, which works because on_pool does not
    // return until the job is done with it.
    const auto context = guide::GuideContext::from(platform);
    return on_pool<guide::GuideRecording>(app, kRecordingFailed,
                                          [&] { return guide::guide_record_sample(context, device_id, duration_ms); });
}

CommandResult<guide::GuideSampleResult> run_guide_sample(platform::shell::App& app, state::AppStateInner& state,
                                                         platform::Platform& platform, const std::string& device_id,
                                                         const std::string& environment, std::uint32_t duration_ms,
                                                         const guide::ProcessorFactory& factory) {
    if (auto refused = microphone_access_error(app, state); !refused) return failure(refused.error());
    const auto context = guide::GuideContext::from(platform);
    // The template argument must be spelled out, since the result type cannot be deduced from the
    // work passed in.
    return on_pool<guide::GuideSampleResult>(app, "Guide sample failed: ", [&] {
        return guide::guide_run_sample(context, device_id, environment, duration_ms, std::string(kGuideModelSource),
                                       factory);
    });
}

// Works on a recording handed over as base64 text and opens no device, so it needs neither the
// shared state nor a microphone check.
CommandResult<guide::GuideSampleResult> process_guide_recording(platform::shell::App& app,
                                                                const std::string& wav_base64,
                                                                const std::string& environment,
                                                                const guide::ProcessorFactory& factory) {
    return on_pool<guide::GuideSampleResult>(app, "Guide processing failed: ", [&] {
        return guide::guide_process_recording(wav_base64, environment, std::string(kGuideModelSource), factory);
    });
}

CommandResult<void> start_guide_recording(platform::shell::App& app, state::AppStateInner& state,
                                          platform::Platform& platform, const std::string& device_id,
                                          std::uint32_t max_duration_ms, std::uint32_t discard_initial_ms) {
    if (auto refused = microphone_access_error(app, state); !refused) return failure(refused.error());
    const auto context = guide::GuideContext::from(platform);
    // Success says just that the session was started. The audio itself comes back later from
    // stop_guide_recording.
    return on_pool<void>(app, kRecordingFailed, [&] {
        return guide::guide_start_recording_session(context, device_id, max_duration_ms, discard_initial_ms);
    });
}

CommandResult<guide::GuideRecording> stop_guide_recording(platform::shell::App& app, bool stop_early) {
    // Takes no device or context, because it ends the session that start_guide_recording began.
    // The flag goes to the session code unchanged.
    return on_pool<guide::GuideRecording>(app, kRecordingFailed,
                                          [&] { return guide::guide_stop_recording_session(stop_early); });
}

}  // namespace ostrelle::commands

// ---- adapters ----

namespace ostrelle::commands {

namespace {

// Each row pairs the name a page calls with the mode to run it in and a lambda without captures.
// The argument names are part of the contract with the page, so renaming one here breaks its
// callers.
const CommandSpec kGuideCommands[] = {
    {"start_guide_recording", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto device_id = args.text("deviceId");
         auto max_duration = args.u32("maxDurationMs");
         auto discard_initial = args.u32("discardInitialMs");
         // One check covers the reads above. It must come before the dereferences below, because
         // an argument that failed to read has no value to take.
         if (!args.ok()) return args.reject();
         finish(call, start_guide_recording(app, *state, *platform, *device_id, *max_duration, *discard_initial));
     }},
    {"stop_guide_recording", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto stop_early = args.boolean("stopEarly");
         if (!args.ok()) return args.reject();
         finish(call, stop_guide_recording(app, *stop_early));
     }},
    {"record_guide_sample", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto device_id = args.text("deviceId");
         auto duration = args.u32("durationMs");
         if (!args.ok()) return args.reject();
         finish(call, record_guide_sample(app, *state, *platform, *device_id, *duration));
     }},
    {"process_guide_recording", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto wav = args.text("recordingWavBase64");
         auto environment = args.text("environment");
         if (!args.ok()) return args.reject();
         // No factory is passed, so the default argument from the header supplies the processors.
         finish(call, process_guide_recording(app, *wav, *environment));
     }},
    {"run_guide_sample", Mode::AsyncBlocking,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto device_id = args.text("deviceId");
         auto environment = args.text("environment");
         auto duration = args.u32("durationMs");
         if (!args.ok()) return args.reject();
         finish(call, run_guide_sample(app, *state, *platform, *device_id, *environment, *duration));
     }},
    {"start_guide_input_monitor", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto device_id = args.text("deviceId");
         if (!args.ok()) return args.reject();
         finish(call, start_guide_input_monitor(app, *state, *platform, *device_id));
     }},
    {"stop_guide_input_monitor", Mode::Sync,
     [](App&, Call& call) {
         stop_guide_input_monitor();
         // The stop function returns nothing, so an empty status is made here to answer the call
         // with success.
         finish(call, CommandStatus{});
     }},
};

}  // namespace

// The span points into a static array, so it stays valid after the call and copies no rows.
std::span<const CommandSpec> guide_commands() {
    return kGuideCommands;
}

}  // namespace ostrelle::commands
