// Starting the program's threads. Through the platform so that the simulated machine can refuse a
// start as the system would (out of memory, too many threads) and tests reach every caller's
// failure path; both machines start the thread with the kit's platform::spawn_thread (named, and
// nothing escaping the body ends the process).
#pragma once

#include <functional>
#include <string>

#include "platform/system_error.h"
#include "platform/thread.h"

namespace ostrelle::platform {

class Threads {
public:
    virtual ~Threads() = default;
    // Starts `body` on a new thread called `name`. A thread that cannot be started is the system's
    // error; the caller adds what the thread was for.
    virtual SystemResult<platform::JoinHandle> spawn(std::string name, std::function<void()> body,
                                                     platform::ThreadOptions options = {}) = 0;
};

}  // namespace ostrelle::platform
