// A shell for tests: the real `ShellCore` on the simulated desktop and recorded windows, its event
// loop on a thread of its own. `start` runs setup there; `on_loop` runs a closure on the loop and
// waits for it; `settle` waits until what was queued so far has run; `stop` ends the loop
// (delivering the Exit run event) and returns the exit code.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "platform/shell/shell_core.h"
#include "platform/shell/sim/sim_desktop.h"

namespace ostrelle::platform::shell::sim {

class TestShell {
public:
    explicit TestShell(AppContext context = build_context(),
                       std::filesystem::path app_data_dir = "/tmp/ostrelle-test-app-data") {
        desktop = std::make_shared<SimDesktop>();
        windows = std::make_shared<SimWindows>(*desktop);
        ShellCoreOptions options;
        options.context = std::move(context);
        options.desktop = desktop;
        options.windows = windows;
        options.app_data_dir = std::move(app_data_dir);
        core = ShellCore::create(std::move(options));
    }
    ~TestShell() { (void)stop(); }
    TestShell(const TestShell&) = delete;
    TestShell& operator=(const TestShell&) = delete;

    App& app() { return *core; }

    // Starts the loop; returns once setup has run on it.
    void start(RunEventHandler on_run = {}, SetupFn setup = {}) {
        std::promise<void> ready;
        auto started = ready.get_future();
        loop_ = std::thread([this, on_run = std::move(on_run), setup = std::move(setup),
                             ready = std::move(ready)]() mutable {
            exit_code_ = core->run(std::move(on_run), [&](App& app) -> ShellStatus {
                ShellStatus status = setup ? setup(app) : ShellStatus{};
                ready.set_value();
                return status;
            });
        });
        started.wait();
    }

    // Runs `fn` on the loop thread and waits for it.
    template <class F>
    auto on_loop(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        if (!core->run_on_main_thread([shared] { (*shared)(); })) throw std::runtime_error("loop ended");
        return result.get();
    }

    // Lets queued closures run (twice, for closures that queue more).
    void settle() {
        on_loop([] {});
        on_loop([] {});
    }

    // Waits for the loop to end by itself (an exit that passed); returns its code.
    int join() {
        if (loop_.joinable()) loop_.join();
        return exit_code_;
    }

    int stop(std::int32_t code = 0) {
        if (loop_.joinable()) {
            core->end_loop(code);
            loop_.join();
        }
        return exit_code_;
    }

    std::shared_ptr<SimDesktop> desktop;
    std::shared_ptr<SimWindows> windows;
    std::shared_ptr<ShellCore> core;

private:
    std::thread loop_;
    int exit_code_ = -1;
};

}  // namespace ostrelle::platform::shell::sim
