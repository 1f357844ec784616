/*
 * Runs bodies on real host threads and counts the running ones by name. spawn counts a thread
 * before starting it, and a Done object owned by the thread's closure counts it off; running and
 * await_ended read the same table under its mutex.
 */
#include "platform/sim/sim_threads.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

struct SimThreads::Running {
    // The caller holds the mutex. Threads may share a name, and a name whose threads have ended
    // stays in the table with 0.
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [thread, running] : by_name) {
            if (name.empty() || thread == name) n += running;
        }
        return n;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    std::map<std::string, std::size_t, std::less<>> by_name;
};

SimThreads::SimThreads(Faults& faults) : faults_(faults), running_(std::make_shared<Running>()) {}

SystemResult<platform::JoinHandle> SimThreads::spawn(std::string name, std::function<void()> body,
                                                     platform::ThreadOptions options) {
    if (auto code = faults_.take(kSpawn, name)) return errors::failure(*code);
    {
        std::lock_guard<std::mutex> g(running_->mutex);
        // Counted before the start, so await_ended called right after spawn cannot miss a thread
        // that has not begun yet.
        ++running_->by_name[name];
    }
    // Counted off when the body is gone: it returned or threw (the kit's thread reports what it
    // threw), or the thread never started.
    struct Done {
        Done(std::shared_ptr<Running> r, std::string n) : running(std::move(r)), name(std::move(n)) {}
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;
        ~Done() {
            std::lock_guard<std::mutex> g(running->mutex);
            --running->by_name[name];
            running->ended.notify_all();
        }
        std::shared_ptr<Running> running;
        std::string name;
    };
    // Copies of the closure share one Done, so the count drops once, with the last copy. The name
    // is copied here because it is moved afterwards.
    auto tracked = [done = std::make_shared<Done>(running_, name), body = std::move(body)]() { body(); };
    return platform::spawn_thread(std::move(name), std::move(tracked), options);
}

std::size_t SimThreads::running(std::string_view name) const {
    std::lock_guard<std::mutex> g(running_->mutex);
    return running_->count(name);
}

bool SimThreads::await_ended(std::string_view name, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(running_->mutex);
    return running_->ended.wait_for(lock, limit, [&] { return running_->count(name) == 0; });
}

}  // namespace ostrelle::platform::sim
