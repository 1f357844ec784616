/*
 * Runs posted jobs on threads started on demand, up to a fixed number. A post queues its job under
 * the mutex, adds a thread when the idle ones can't cover the queue, and wakes one. Stopping
 * refuses new jobs, lets the queued ones run, then joins the threads unless called from one of
 * them.
 */
#include "platform/shell/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrelle::platform::shell {

// Shared with the threads, so that a thread left running after `stop` never touches a freed pool.
struct TaskPool::Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread::id> ids;
    std::size_t idle = 0;
    bool stopping = false;
};

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      shared_(std::make_shared<Shared>()) {}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::post(std::function<void()> job) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping) return false;
    shared_->jobs.push_back(std::move(job));
    // A woken thread counts as idle until it retakes the mutex. With one idle thread and one job
    // still queued, a second post sees 1 < 2 and starts another.
    if (shared_->idle < shared_->jobs.size() && threads_.size() < max_threads_) {
        auto thread =
            platform::spawn_thread(name_ + "-" + std::to_string(threads_.size()), [shared = shared_] { work(shared); });
        if (thread) {
            threads_.push_back(std::move(*thread));
        } else if (threads_.empty()) {
            // No thread would ever run the job, so it is taken back; with others alive it waits
            // for them.
            shared_->jobs.pop_back();
            return false;
        }
    }
    shared_->ready.notify_one();
    return true;
}

void TaskPool::stop() {
    std::vector<platform::JoinHandle> threads;
    bool own_thread = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // Joining happens without the mutex, which the threads need to finish; a second stop finds
        // no handles.
        threads.swap(threads_);
        own_thread = std::find(shared_->ids.begin(), shared_->ids.end(),
                               std::this_thread::get_id()) != shared_->ids.end();
    }
    shared_->ready.notify_all();
    if (own_thread) return;  // dropping the handles detaches the threads
    for (auto& thread : threads) {
        if (thread.joinable()) (void)thread.join();
    }
}

void TaskPool::work(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    shared->ids.push_back(std::this_thread::get_id());
    for (;;) {
        ++shared->idle;
        shared->ready.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        --shared->idle;
        if (shared->jobs.empty()) return;  // stopping with nothing left
        auto job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        // Destroys the closure while unlocked, since its captures' destructors may call back into
        // the pool.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace ostrelle::platform::shell
