// A small in-memory application handle for the tests of the program's state, the widget, the tray
// and window handling: windows, tray, emits, exits, notifications, spawned work and the event-loop
// queue are recorded, and every operation can be made to fail. Thread-safe, and like the real shell
// it never waits for the event loop (unless `main_thread_at_once` runs its tasks in the caller).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace ostrelle::testing {

namespace shell = platform::shell;

// One recorded emit. FakeWindow::emit and the app's emit_all and emit_to write to separate lists,
// so an event sent through a window is not found in FakeApp::emitted().
struct Emitted {
    std::string target;  // a window label, or "*" for every window
    std::string event;
    base::Json payload;
};

// A window made of fields behind one mutex. Where an operation has a fail_ member, setting it
// makes that operation return the text as its error and change nothing.
class FakeWindow final : public shell::Window {
public:
    // visible_ reads config_ and not the parameter, which has been moved from; this works because
    // config_ is declared before visible_.
    explicit FakeWindow(std::string label, shell::WindowConfig config = {})
        : label_(std::move(label)), config_(std::move(config)), visible_(config_.visible) {
        // A configured position is the starting place and does not count as a move, so moves stays
        // 0. Without one, position_ keeps its default value.
        if (config_.position) position_ = *config_.position;
    }

    const std::string& label() const override { return label_; }
    // shows counts successful calls, not changes of state: showing a window that is already
    // visible adds one more. hides works the same way.
    shell::ShellStatus show() override { return act(fail_show, [&] { visible_ = true; ++shows; }); }
    shell::ShellStatus hide() override { return act(fail_hide, [&] { visible_ = false; ++hides; }); }
    // Passing std::nullopt means there is no failure to inject, so this and unminimize() succeed.
    shell::ShellStatus set_focus() override { return act(std::nullopt, [&] { ++focuses; }); }
    shell::ShellStatus unminimize() override { return act(std::nullopt, [&] { minimized_ = false; }); }
    shell::ShellResult<bool> is_visible() const override { std::lock_guard g(mutex_); return visible_; }
    shell::ShellResult<bool> is_minimized() const override { std::lock_guard g(mutex_); return minimized_; }
    // title_ starts empty and is not filled from the configured title, which has to be read
    // through config().
    shell::ShellStatus set_title(std::string_view title) override {
        return act(fail_title, [&] { title_ = std::string(title); });
    }
    shell::ShellResult<shell::PhysicalPosition> outer_position() const override {
        std::lock_guard g(mutex_);
        return position_;
    }
    // A failed move leaves both the old position and the moves count as they were.
    shell::ShellStatus set_position(shell::PhysicalPosition position) override {
        return act(fail_position, [&] { position_ = position; ++moves; });
    }
    // Two different outcomes: fail_monitor gives an error, while an unset monitor is a success
    // that reports no monitor.
    shell::ShellResult<std::optional<shell::MonitorInfo>> current_monitor() const override {
        std::lock_guard g(mutex_);
        if (fail_monitor) return tl::unexpected(*fail_monitor);
        return monitor;
    }
    shell::ShellResult<shell::NativeWindowHandle> native_handle() const override {
        std::lock_guard g(mutex_);
        if (fail_handle) return tl::unexpected(*fail_handle);
        return handle;
    }
    shell::ShellStatus popup_menu(const shell::Menu& menu) override {
        return act(fail_popup, [&] { popups.push_back(menu); });
    }
    // Recorded in this window's own list under its own label, with no failure to inject.
    shell::ShellStatus emit(std::string_view event, const base::Json& payload) override {
        std::lock_guard g(mutex_);
        emitted.push_back({label_, std::string(event), payload});
        return {};
    }

    bool visible() const { std::lock_guard g(mutex_); return visible_; }
    std::string title() const { std::lock_guard g(mutex_); return title_; }
    shell::PhysicalPosition position() const { std::lock_guard g(mutex_); return position_; }
    // Needs no lock, as config_ is not changed after construction; later moves and title changes
    // do not show here.
    const shell::WindowConfig& config() const { return config_; }
    void set_minimized(bool minimized) { std::lock_guard g(mutex_); minimized_ = minimized; }

    // Set before use; read under the window's lock.
    std::optional<std::string> fail_show, fail_hide, fail_title, fail_position, fail_monitor, fail_handle, fail_popup;
    std::optional<shell::MonitorInfo> monitor;
    // The fake hands this value back without dereferencing it; tests compare it with the handle
    // that reached the topmost restorer.
    shell::NativeWindowHandle handle = reinterpret_cast<shell::NativeWindowHandle>(0x1234);
    // Written under the window's lock but public, so read them when no other thread is using the
    // window.
    int shows = 0, hides = 0, focuses = 0, moves = 0;
    std::vector<shell::Menu> popups;
    std::vector<Emitted> emitted;

private:
    // Tests the failure before running the change, so a failed call leaves state and counters
    // alone: with fail_show set to "no browser", show() returns that text, visible_ is unchanged
    // and shows stays 0. The change runs with mutex_ held, which is not recursive, so it must not
    // call another locking method of the window.
    template <class F>
    shell::ShellStatus act(const std::optional<std::string>& failure, F change) {
        std::lock_guard g(mutex_);
        if (failure) return tl::unexpected(*failure);
        change();
        return {};
    }

    std::string label_;
    shell::WindowConfig config_;
    mutable std::mutex mutex_;
    bool visible_ = true;
    bool minimized_ = false;
    std::string title_;
    shell::PhysicalPosition position_;
};

// Keeps the configuration it was created with beside the current icon, tooltip and menu, so a test
// can tell later updates from the starting values.
class FakeTray final : public shell::Tray {
public:
    // The copies are taken from the member config, since made has already been moved from. This
    // relies on config being declared first.
    explicit FakeTray(shell::TrayConfig made)
        : config(std::move(made)), icon(config.icon), tooltip(config.tooltip), menu(config.menu) {}
    // Takes no lock: the setters do not touch config. FakeApp::tray_by_id calls this while holding
    // the app's mutex.
    const std::string& id() const override { return config.id; }
    // An injected failure returns before the assignment, so the previous icon stays; the tooltip
    // and menu setters follow the same order.
    shell::ShellStatus set_icon(const shell::RgbaImage& image) override {
        std::lock_guard g(mutex);
        if (fail_icon) return tl::unexpected(*fail_icon);
        icon = image;
        return {};
    }
    shell::ShellStatus set_tooltip(std::string_view text) override {
        std::lock_guard g(mutex);
        if (fail_tooltip) return tl::unexpected(*fail_tooltip);
        tooltip = std::string(text);
        return {};
    }
    shell::ShellStatus set_menu(const shell::Menu& items) override {
        std::lock_guard g(mutex);
        if (fail_menu) return tl::unexpected(*fail_menu);
        menu = items;
        return {};
    }

    shell::TrayConfig config;
    // Public, so that a reader can hold it while looking at icon, tooltip or menu as another
    // thread updates them.
    std::mutex mutex;
    shell::RgbaImage icon;
    std::string tooltip;
    shell::Menu menu;
    std::optional<std::string> fail_icon, fail_tooltip, fail_menu;
};

// Spawned work runs at once, or, with `hold` set, when the test calls run_queued().
class FakeRuntime final : public shell::AsyncRuntime {
public:
    // With hold set the task is stored and the call returns; otherwise it runs in the calling
    // thread before spawn returns.
    void spawn(std::function<void()> task) override {
        {
            std::lock_guard g(mutex_);
            if (hold) {
                queued_.push_back(std::move(task));
                return;
            }
        }
        // Run after the lock is released, because the task may itself call spawn, which takes the
        // same non-recursive mutex.
        task();
    }
    // Goes through spawn, so hold delays blocking jobs as well.
    void spawn_blocking(std::function<void()> job) override { spawn(std::move(job)); }
    // Ignores hold: the job has finished by the time this returns.
    shell::ShellStatus run_blocking(std::function<void()> job) override {
        job();
        return {};
    }
    // Runs what was held so far; true when something ran.
    bool run_queued() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard g(mutex_);
            // Takes the whole batch in one step so that tasks run without the lock. With two tasks
            // held and the first spawning a third, this call runs two, and the third waits for the
            // next call while hold is set.
            now.swap(queued_);
        }
        for (auto& task : now) task();
        // The tasks that ran are still in the deque, so it is empty only when nothing had been
        // held.
        return !now.empty();
    }

    bool hold = false;  // set before use

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queued_;
};

// Unlike the window and tray operations, a failing show is still recorded, so a test can see that
// the attempt was made.
class FakeNotifications final : public shell::Notifications {
public:
    shell::ShellStatus show(std::string_view title, std::string_view body) override {
        std::lock_guard g(mutex);
        shown.emplace_back(std::string(title), std::string(body));
        if (fail) return tl::unexpected(*fail);
        return {};
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
    std::optional<std::string> fail;
};

// Answers true to a message at once, with no user to wait for.
class FakeDialogs final : public shell::Dialogs {
public:
    shell::ShellResult<bool> message(const shell::MessageDialog&) override { return true; }
};

// Reports success without opening or recording the address.
class FakeOpener final : public shell::Opener {
public:
    shell::ShellStatus open_url(std::string_view) override { return {}; }
};

// mutex_ guards the window map, the tray pointer, the emits, the loop queue, the exit codes and
// the managed state. Windows, tray, runtime and notifications have locks of their own, and no
// method here takes one of those while holding mutex_.
class FakeApp final : public shell::App {
public:
    // Puts a window in place directly, so neither fail_create_window nor the settings for new
    // windows apply. Adding a label again replaces the map entry; an earlier pointer stays valid
    // but the app no longer finds that window.
    std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = false) {
        shell::WindowConfig config;
        config.label = label;
        config.visible = visible;
        auto window = std::make_shared<FakeWindow>(label, config);
        std::lock_guard g(mutex_);
        windows_[label] = window;
        return window;
    }
    // Gives the concrete type so that tests can set failures and read counters; an unknown label
    // yields null.
    std::shared_ptr<FakeWindow> fake_window(std::string_view label) const {
        std::lock_guard g(mutex_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }
    std::shared_ptr<FakeTray> fake_tray() const {
        std::lock_guard g(mutex_);
        return tray_;
    }

    std::shared_ptr<shell::Window> window(std::string_view label) const override { return fake_window(label); }
    // The result is ordered by label, because it follows the map and not the order of creation.
    std::vector<std::shared_ptr<shell::Window>> windows() const override {
        std::lock_guard g(mutex_);
        std::vector<std::shared_ptr<shell::Window>> all;
        for (const auto& [label, window] : windows_) all.push_back(window);
        return all;
    }
    shell::ShellResult<std::shared_ptr<shell::Window>> create_window(const shell::WindowConfig& config) override {
        std::lock_guard g(mutex_);
        if (fail_create_window) return tl::unexpected(*fail_create_window);
        auto window = std::make_shared<FakeWindow>(config.label, config);
        // The presets are applied before the window enters the map, so it cannot be found half
        // prepared. They are needed because code that creates and then places a window leaves a
        // test no moment to set them.
        window->monitor = monitor_for_new_windows;
        window->fail_position = fail_position_for_new_windows;
        windows_[config.label] = window;
        return window;
    }
    shell::ShellResult<std::vector<shell::MonitorInfo>> available_monitors() const override {
        std::lock_guard g(mutex_);
        if (fail_monitors) return tl::unexpected(*fail_monitors);
        return monitors;
    }

    // Recorded once with the target "*", however many windows exist; fail_emit does not affect it.
    shell::ShellStatus emit_all(std::string_view event, const base::Json& payload) override {
        std::lock_guard g(mutex_);
        emitted_.push_back({"*", std::string(event), payload});
        return {};
    }
    // The label is recorded without checking that such a window exists. A failed emit leaves no
    // record.
    shell::ShellStatus emit_to(std::string_view label, std::string_view event, const base::Json& payload) override {
        std::lock_guard g(mutex_);
        if (fail_emit) return tl::unexpected(*fail_emit);
        emitted_.push_back({std::string(label), std::string(event), payload});
        return {};
    }
    std::vector<Emitted> emitted() const {
        std::lock_guard g(mutex_);
        return emitted_;
    }
    // What was emitted since the last call.
    std::vector<Emitted> take_emitted() {
        std::lock_guard g(mutex_);
        // Swaps in an empty list under the lock, so no emit is lost or returned twice. What is
        // taken here no longer appears in emitted().
        return std::exchange(emitted_, {});
    }
    std::vector<Emitted> emitted(std::string_view event) const {
        std::vector<Emitted> out;
        // Filters a copy made by the other overload, which takes the lock itself; locking here as
        // well would deadlock.
        for (auto& e : emitted()) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }

    // Keeps one tray: a second creation replaces the first, which lives on while someone holds it.
    shell::ShellResult<std::shared_ptr<shell::Tray>> create_tray(shell::TrayConfig config) override {
        std::lock_guard g(mutex_);
        if (fail_create_tray) return tl::unexpected(*fail_create_tray);
        tray_ = std::make_shared<FakeTray>(std::move(config));
        return tray_;
    }
    std::shared_ptr<shell::Tray> tray_by_id(std::string_view id) const override {
        std::lock_guard g(mutex_);
        // Null covers both no tray so far and a different id.
        if (tray_ && tray_->id() == id) return tray_;
        return nullptr;
    }

    // An injected failure drops the task without running it. Otherwise it is queued for
    // run_queued(), or run before returning when main_thread_at_once is set.
    shell::ShellStatus run_on_main_thread(std::function<void()> task) override {
        {
            std::lock_guard g(mutex_);
            if (fail_run_on_main) return tl::unexpected(*fail_run_on_main);
            if (!main_thread_at_once) {
                queue_.push_back(std::move(task));
                return {};
            }
        }
        // Outside the lock, since the task will often call back into the app.
        task();
        return {};
    }
    // Runs what was queued for the event loop; returns how many tasks ran.
    int run_queued() {
        int ran = 0;
        for (;;) {
            // Takes one task at a time and releases the lock to run it. Unlike the runtime's
            // run_queued(), tasks added meanwhile run in the same call: one task that queues
            // another gives a result of 2, and a task that keeps queuing itself would never let
            // this return.
            std::function<void()> task;
            {
                std::lock_guard g(mutex_);
                if (queue_.empty()) return ran;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
            ++ran;
        }
    }
    // True on whatever thread asks, so code that branches on this takes its main-thread path.
    bool on_main_thread() const override { return true; }
    // Records the code and returns, so the code after an exit call still runs in a test.
    void exit(std::int32_t code) override {
        std::lock_guard g(mutex_);
        exit_codes.push_back(code);
    }
    void restart() override {}
    shell::AsyncRuntime& runtime() override { return runtime_; }
    std::string package_version() const override { return "1.0.0"; }
    // Only a path: nothing here creates the directory.
    shell::ShellResult<std::filesystem::path> app_data_dir() const override { return data_dir; }
    shell::Notifications& notifications() override { return notifications_; }
    shell::Dialogs& dialogs() override { return dialogs_; }
    shell::Opener& opener() override { return opener_; }

    FakeNotifications& fake_notifications() { return notifications_; }
    FakeRuntime& fake_runtime() { return runtime_; }
    std::vector<std::int32_t> exits() const {
        std::lock_guard g(mutex_);
        return exit_codes;
    }

    // Set before use.
    std::optional<std::string> fail_create_window, fail_monitors, fail_emit, fail_create_tray, fail_run_on_main;
    std::vector<shell::MonitorInfo> monitors;
    // Copied into each window made by create_window; windows from add_window have their monitor
    // set directly.
    std::optional<shell::MonitorInfo> monitor_for_new_windows;
    std::optional<std::string> fail_position_for_new_windows;
    std::vector<std::int32_t> exit_codes;
    std::filesystem::path data_dir = "/data";
    bool main_thread_at_once = false;

protected:
    // The first value for a type stays: emplace does nothing when the key exists, so managing the
    // same type again is ignored.
    void manage_erased(std::type_index type, std::shared_ptr<void> value) override {
        std::lock_guard g(mutex_);
        store_.emplace(type, std::move(value));
    }
    // Null means that nothing of this type has been managed, which is how a test meets an
    // application whose state is not ready.
    std::shared_ptr<void> state_erased(std::type_index type) const override {
        std::lock_guard g(mutex_);
        auto it = store_.find(type);
        return it == store_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::shared_ptr<FakeTray> tray_;
    std::vector<Emitted> emitted_;
    std::deque<std::function<void()>> queue_;
    // shared_ptr<void> remembers the deleter of the real type, so the values are destroyed
    // properly although their type is erased.
    std::map<std::type_index, std::shared_ptr<void>> store_;
    FakeRuntime runtime_;
    FakeNotifications notifications_;
    FakeDialogs dialogs_;
    FakeOpener opener_;
};

}  // namespace ostrelle::testing
