// A minimal application handle for the command tests: a real state store, recorded emits, and an
// async runtime whose tasks wait until the test runs them (so "handed to a task" is observable).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace ostrelle::commands::testing {

namespace shell = platform::shell;

// A first-in, first-out queue that the test empties by hand. The mutex guards only the queue, and
// the tasks run on whichever thread calls run_all.
class QueuedRuntime final : public shell::AsyncRuntime {
public:
    void spawn(std::function<void()> task) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Blocking jobs share the queue with ordinary tasks, so submission order holds across both
    // kinds and pending() counts them together.
    void spawn_blocking(std::function<void()> job) override { spawn(std::move(job)); }
    // Bypasses the queue: the job runs at once on the caller's thread, while tasks queued earlier
    // keep waiting.
    shell::ShellStatus run_blocking(std::function<void()> job) override {
        job();
        return {};
    }
    // A running task is not counted, because run_all removes it from the queue before calling it.
    std::size_t pending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.size();
    }
    // Also runs tasks that are added meanwhile: if the one queued task spawns another, both have
    // run on return. A task that keeps spawning itself would never let this end.
    void run_all() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Called after the lock is released, because a task may call spawn, and locking this
            // non-recursive mutex twice on one thread would deadlock.
            task();
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

struct Emitted {
    std::string event;
    base::Json payload;
};

class FakeApp final : public shell::App {
public:
    std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
    std::vector<std::shared_ptr<shell::Window>> windows() const override { return {}; }
    shell::ShellResult<std::shared_ptr<shell::Window>> create_window(const shell::WindowConfig&) override {
        return tl::unexpected(std::string("no windows here"));
    }
    shell::ShellResult<std::vector<shell::MonitorInfo>> available_monitors() const override {
        return std::vector<shell::MonitorInfo>{};
    }
    shell::ShellStatus emit_all(std::string_view event, const base::Json& payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        emitted.push_back({std::string(event), payload});
        return {};
    }
    // Drops the target label, so the record does not tell a directed event from a broadcast.
    // emit_all takes the lock; taking it here too would deadlock.
    shell::ShellStatus emit_to(std::string_view, std::string_view event, const base::Json& payload) override {
        return emit_all(event, payload);
    }
    shell::ShellResult<std::shared_ptr<shell::Tray>> create_tray(shell::TrayConfig) override {
        return tl::unexpected(std::string("no tray here"));
    }
    std::shared_ptr<shell::Tray> tray_by_id(std::string_view) const override { return nullptr; }
    // Runs the task before returning, which agrees with on_main_thread always being true.
    shell::ShellStatus run_on_main_thread(std::function<void()> task) override {
        task();
        return {};
    }
    bool on_main_thread() const override { return true; }
    // Returns to the caller, so code placed after an exit or restart call still runs in a test.
    void exit(std::int32_t) override {}
    void restart() override {}
    shell::AsyncRuntime& runtime() override { return runtime_; }
    std::string package_version() const override { return "3.3.0"; }
    shell::ShellResult<std::filesystem::path> app_data_dir() const override {
        return tl::unexpected(std::string("no data directory"));
    }
    // These three return references and have no null to offer, so a command that reaches for one
    // ends the test program at once.
    shell::Notifications& notifications() override { std::abort(); }
    shell::Dialogs& dialogs() override { std::abort(); }
    shell::Opener& opener() override { std::abort(); }

    QueuedRuntime& queued() { return runtime_; }
    std::vector<Emitted> emitted;

protected:
    void manage_erased(std::type_index type, std::shared_ptr<void> value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // emplace keeps the first value of a type; managing a second one of that type changes
        // nothing.
        store_.emplace(type, std::move(value));
    }
    std::shared_ptr<void> state_erased(std::type_index type) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = store_.find(type);
        return found == store_.end() ? nullptr : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> store_;
    QueuedRuntime runtime_;
};

// What a call was completed with; `count` shows a second completion.
struct Outcome {
    int count = 0;
    bool ok = false;
    base::Json value;
};

// The callback shares ownership of the record, so a late reply still has somewhere to write. With
// two replies count becomes 2, while ok and value hold the last one.
inline platform::shell::ReplyFn record_into(std::shared_ptr<Outcome> outcome) {
    return [outcome](bool ok, base::Json value) {
        ++outcome->count;
        outcome->ok = ok;
        outcome->value = std::move(value);
    };
}

}  // namespace ostrelle::commands::testing
