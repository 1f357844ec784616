// Requests from outside to end the process (Ctrl+C, a termination signal, a console close), turned
// into a plain call on a thread of their own, never inside a signal handler.
#pragma once

#include <functional>

#include "base/error.h"

namespace ostrelle::platform {

// Call once, early, from the main thread before other threads start: on Linux the signals are
// blocked in every thread made afterwards and collected by one watcher thread. `on_request` runs
// on that thread, once per request.
base::Status watch_termination_requests(std::function<void()> on_request);

}  // namespace ostrelle::platform
