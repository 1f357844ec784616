// What a call was completed with, from whichever thread completed it; `count` shows a second
// completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/shell/bridge.h"

namespace ostrelle::commands::testing {

struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
    bool ok = false;
    base::Json value;

    // Bounded so that a call nobody completes fails instead of hanging.
    bool wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(20), [&] { return count > 0; });
    }
};

inline platform::shell::ReplyFn record_into(std::shared_ptr<Outcome> outcome) {
    return [outcome](bool ok, base::Json value) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->count;
        outcome->ok = ok;
        outcome->value = std::move(value);
        outcome->done.notify_all();
    };
}

}  // namespace ostrelle::commands::testing
