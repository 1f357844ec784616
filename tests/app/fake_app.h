// A small stand-in for the shell's application handle: records emits and exit requests, keeps a
// state store, and runs async work when the test says so.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace ostrelle::app::testing {

namespace shell = platform::shell;

struct Emitted {
    std::string target;  // "*" for every window
    std::string event;
    base::Json payload;
};

// Holds spawned work until a test calls run_queued(), which runs it on the calling thread, so the
// test decides when asynchronous steps happen. Blocking jobs join the same queue in order of
// arrival; run_blocking() bypasses it.
class FakeRuntime final : public shell::AsyncRuntime {
public:
    void spawn(std::function<void()> task) override {
        std::lock_guard<std::mutex> g(mutex);
        queued.push_back(std::move(task));
    }
    void spawn_blocking(std::function<void()> job) override { spawn(std::move(job)); }
    // Runs before returning, ahead of anything already queued.
    shell::ShellStatus run_blocking(std::function<void()> job) override {
        job();
        return {};
    }
    // Runs what was spawned so far; true when something ran.
    bool run_queued() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> g(mutex);
            // The queue is emptied under the lock but the tasks run without it, because a task
            // that spawns another takes the same mutex. What it spawns waits for the next call: if
            // A spawns B, the first call runs A, the second B, and the third returns false.
            now.swap(queued);
        }
        for (auto& task : now) task();
        return !now.empty();
    }
    std::mutex mutex;
    std::deque<std::function<void()>> queued;
};

// Has no windows and no tray, so code under test takes its paths for their absence, while emits
// still succeed and are recorded under the label given. The recorded data and the store share one
// mutex; the runtime has its own.
class FakeApp final : public shell::App {
public:
    std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
    std::vector<std::shared_ptr<shell::Window>> windows() const override { return {}; }
    shell::ShellResult<std::shared_ptr<shell::Window>> create_window(const shell::WindowConfig&) override {
        return tl::unexpected(std::string("no windows here"));
    }
    shell::ShellResult<std::vector<shell::MonitorInfo>> available_monitors() const override { return {}; }

    shell::ShellStatus emit_all(std::string_view event, const base::Json& payload) override {
        return record("*", event, payload);
    }
    shell::ShellStatus emit_to(std::string_view label, std::string_view event, const base::Json& payload) override {
        return record(label, event, payload);
    }

    shell::ShellResult<std::shared_ptr<shell::Tray>> create_tray(shell::TrayConfig) override {
        return tl::unexpected(std::string("no tray here"));
    }
    std::shared_ptr<shell::Tray> tray_by_id(std::string_view) const override { return nullptr; }

    // Runs the task at once on whichever thread called, matching on_main_thread(), which is true
    // everywhere. The caller must not hold a lock that the task needs.
    shell::ShellStatus run_on_main_thread(std::function<void()> task) override {
        task();
        return {};
    }
    bool on_main_thread() const override { return true; }
    // Only notes the code and returns, so the code after an exit request still runs in a test.
    void exit(std::int32_t code) override {
        std::lock_guard<std::mutex> g(mutex_);
        exit_codes.push_back(code);
    }
    void restart() override {}
    shell::AsyncRuntime& runtime() override { return runtime_; }
    std::string package_version() const override { return "3.3.0"; }
    shell::ShellResult<std::filesystem::path> app_data_dir() const override { return data_dir; }
    // These return references, so there is no null to hand back; throwing makes a test that
    // reaches one stop at that point.
    shell::Notifications& notifications() override { throw std::logic_error("not in this fake"); }
    shell::Dialogs& dialogs() override { throw std::logic_error("not in this fake"); }
    shell::Opener& opener() override { throw std::logic_error("not in this fake"); }

    // Empties the record, so an event is seen by one call only; exits() returns a copy and keeps
    // its list.
    std::vector<Emitted> take_emitted() {
        std::lock_guard<std::mutex> g(mutex_);
        return std::exchange(emitted, {});
    }
    std::vector<std::int32_t> exits() {
        std::lock_guard<std::mutex> g(mutex_);
        return exit_codes;
    }
    FakeRuntime& fake_runtime() { return runtime_; }

    std::filesystem::path data_dir;
    // While set, emits return an error and leave no record.
    bool fail_emits = false;

protected:
    // Holds one value per type: storing a second of the same type replaces the first.
    void manage_erased(std::type_index type, std::shared_ptr<void> value) override {
        std::lock_guard<std::mutex> g(mutex_);
        store_[type] = std::move(value);
    }
    // Null when nothing of the type was stored. The returned pointer shares ownership, so the
    // value outlives a later replacement.
    std::shared_ptr<void> state_erased(std::type_index type) const override {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = store_.find(type);
        return it == store_.end() ? nullptr : it->second;
    }

private:
    shell::ShellStatus record(std::string_view target, std::string_view event, const base::Json& payload) {
        std::lock_guard<std::mutex> g(mutex_);
        // Checked before recording, so take_emitted() lists just the emits that succeeded.
        if (fail_emits) return tl::unexpected(std::string("no window can receive it"));
        emitted.push_back({std::string(target), std::string(event), payload});
        return {};
    }

    // Mutable because the const state_erased() has to lock it.
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> store_;
    std::vector<Emitted> emitted;
    std::vector<std::int32_t> exit_codes;
    FakeRuntime runtime_;
};

}  // namespace ostrelle::app::testing
