// The life of the process: the run events of the event loop and the exit sequence that stops the
// audio engine before the process may end, and `run` itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"

namespace ostrelle::app {

// 0 running, 1 the audio stop has started, 2 the audio stop has finished (exit requests with a
// code pass). Only 0 -> 1 (compare-and-swap) and 1 -> 2 (store) happen.
enum class ExitPhase : std::uint32_t { Running = 0, ExitTask = 1, ExitAllowed = 2 };

struct ExitState {
    std::atomic<std::uint32_t> value{0};

    ExitPhase load() const { return static_cast<ExitPhase>(value.load(std::memory_order_acquire)); }
    // True when this caller moved the state from running to exit task.
    bool try_begin() {
        std::uint32_t expected = 0;
        return value.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
    }
    void allow() { value.store(2, std::memory_order_release); }
};
using ExitStateHandle = std::shared_ptr<ExitState>;

// Sends Shutdown to the engine; a closed channel is not an error here.
void stop_audio_for_exit(const std::shared_ptr<state::AppStateInner>& state);

// The exit task's body: stop the audio, allow the exit, ask again with the same code.
void run_exit_task(const platform::shell::AppHandle& app, const std::shared_ptr<state::AppStateInner>& state,
                   const ExitStateHandle& exit_state, std::int32_t code);

// Called on the event-loop thread for every run event. `clock` paces the bounded wait of the exit
// event for an exit task still running.
void handle_run_event(const platform::shell::AppHandle& app, const ExitStateHandle& exit_state,
                      const platform::shell::RunEvent& event, base::Clock& clock);

}  // namespace ostrelle::app
