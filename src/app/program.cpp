/*
 * Makes sure the audio engine is told to stop once before the process ends, whichever exit path
 * comes first. A request with a code is held back while a spawned task stops the audio, sets the
 * phase to allowed and asks again; that second request passes. When the loop ends without such a
 * request, the exit event does the stop itself, and when a task is still at it, waits for the
 * phase to change.
 */
#include "app/program.h"

#include <chrono>
#include <utility>

#include "app/log_target.h"
#include "logging/log.h"

namespace ostrelle::app {
namespace {

constexpr auto kExitWait = std::chrono::seconds(3);
constexpr auto kExitPoll = std::chrono::milliseconds(20);

void on_exit_requested(const platform::shell::AppHandle& app, const ExitStateHandle& exit_state,
                       platform::shell::ExitRequest& request) {
    const auto code = request.code();
    // Without a code the program stays resident in the tray, whatever the state.
    if (!code) {
        request.prevent_exit();
        return;
    }
    // Only one caller can win this step, so a second coded request during the stop starts no
    // second task.
    if (exit_state->try_begin()) {
        request.prevent_exit();
        auto state = app->try_state<state::AppStateInner>();
        app->runtime().spawn([app, state, exit_state, c = *code] { run_exit_task(app, state, exit_state, c); });
        return;
    }
    // Still stopping: the task's own repeated request will end the program.
    if (exit_state->load() == ExitPhase::ExitTask) request.prevent_exit();
}

void on_exit(const platform::shell::AppHandle& app, const ExitStateHandle& exit_state, base::Clock& clock) {
    if (exit_state->try_begin()) {
        LOG_INFO(kAppLogTarget, "Application terminating; stopping audio before exit");
        auto state = app->try_state<state::AppStateInner>();
        (void)app->runtime().run_blocking([state] { stop_audio_for_exit(state); });
        exit_state->allow();
        return;
    }
    // The wait is bounded: after 3 s, about 150 polls of 20 ms, the exit goes on even if the task
    // has not finished.
    const auto deadline = clock.now() + kExitWait;
    while (exit_state->load() == ExitPhase::ExitTask) {
        if (clock.now() >= deadline) break;
        clock.sleep_for(kExitPoll);
    }
}

}  // namespace

void stop_audio_for_exit(const std::shared_ptr<state::AppStateInner>& state) {
    if (!state) return;
    // An engine that has already ended hands the message back; nothing is left to stop.
    (void)state->engine_commands.send(audio::EngineCommand{audio::EngineCommand::Shutdown{}});
}

void run_exit_task(const platform::shell::AppHandle& app, const std::shared_ptr<state::AppStateInner>& state,
                   const ExitStateHandle& exit_state, std::int32_t code) {
    stop_audio_for_exit(state);
    // Must come before the exit call: with the phase still at ExitTask, the repeated request would
    // be held back too and the program would keep running.
    exit_state->allow();
    app->exit(code);
}

void handle_run_event(const platform::shell::AppHandle& app, const ExitStateHandle& exit_state,
                      const platform::shell::RunEvent& event, base::Clock& clock) {
    using Kind = platform::shell::RunEvent::Kind;
    if (event.kind == Kind::ExitRequested && event.exit_request) {
        on_exit_requested(app, exit_state, *event.exit_request);
    } else if (event.kind == Kind::Exit) {
        on_exit(app, exit_state, clock);
    }
}

}  // namespace ostrelle::app
