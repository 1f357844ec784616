#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace ostrelle::platform {

base::Status watch_termination_requests(std::function<void()> on_request) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, so every thread started later inherits the mask and only the watcher takes them.
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return base::fail("Failed to block termination signals: " + std::string(std::strerror(rc)));
    }
    std::thread([set, handler = std::move(on_request)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) return;
            handler();
        }
    }).detach();
    return {};
}

}  // namespace ostrelle::platform
