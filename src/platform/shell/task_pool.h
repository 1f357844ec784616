// A pool of named threads that run queued jobs. Threads start on demand, up to a limit; a job's
// escaping exception is caught (each job reports its own failure) and never ends its thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace ostrelle::platform::shell {

class TaskPool {
public:
    TaskPool(std::string name, std::size_t max_threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // False when the pool has stopped or no thread could run the job.
    bool post(std::function<void()> job);
    // Runs the queued jobs, then ends and joins the threads; later posts are refused. Called from
    // one of the pool's own jobs, it does not wait (the threads end by themselves).
    void stop();

private:
    struct Shared;
    static void work(const std::shared_ptr<Shared>& shared);

    std::string name_;
    std::size_t max_threads_;
    std::shared_ptr<Shared> shared_;
    std::vector<platform::JoinHandle> threads_;  // guarded by shared_->mutex
};

}  // namespace ostrelle::platform::shell
