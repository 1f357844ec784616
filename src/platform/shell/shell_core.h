// The shell's portable core: the application handle (`App`) and the bridge's program side
// (`BridgeCore`) over a native desktop and the pages' native windows.
//
// - Event loop: a queue of closures run on the thread that calls `run` (the main thread), which
//   also receives the run events and runs the program's handlers and synchronous commands.
// - Models of windows, trays and monitors: authoritative and thread-safe; an operation changes the
//   model at once and queues the native work onto the loop, so no caller waits for the loop.
// - Events: emits only enqueue; a page not connected yet gets its window's events (at most 64,
//   never the per-frame "audio-level" and "noise-metrics") when it connects.
// - Calls from pages: shell services after the window's grant check, then the program's handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/shell/bridge.h"
#include "platform/shell/context.h"
#include "platform/shell/native.h"
#include "platform/shell/shell.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/task_pool.h"

namespace ostrelle::platform::shell {

class CoreWindow;
class CoreTray;

struct ShellCoreOptions {
    AppContext context;
    std::shared_ptr<NativeDesktop> desktop;  // required
    std::shared_ptr<NativeWindows> windows;  // none: windows exist only as models
    std::filesystem::path app_data_dir;      // empty: not determinable
    // The program's own launch arguments without the program path, for a restart.
    std::vector<std::string> args;
    std::size_t workers = 2;
    std::size_t blocking_threads = 8;
    // The single-instance lock, released before a restart starts the program again.
    std::shared_ptr<SingleInstance> single_instance;
    // Called after the loop ended, before a restart starts the program again.
    std::function<void()> before_restart;
};

inline constexpr std::size_t kMaxPendingEvents = 64;

class ShellCore final : public App,
                        public BridgeCore,
                        public AsyncRuntime,
                        public std::enable_shared_from_this<ShellCore> {
public:
    // Creates the declared windows of the context (models; "main" opens natively when the loop
    // starts since it is declared visible).
    static std::shared_ptr<ShellCore> create(ShellCoreOptions options);
    ~ShellCore() override;

    // Handlers, registered before `run`.
    void set_invoke_handler(InvokeHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_menu_event_handler(MenuEventHandler handler);

    // Runs the loop on the calling thread until it ends: `setup` first (its error ends the loop
    // as an exit does), then queued closures and native facts. The run handler hears Ready, every
    // exit request and the final Exit. Returns the exit code (1 after a failed setup).
    int run(RunEventHandler handler, SetupFn setup);
    // The failed setup's error, once `run` returned 1 for it.
    std::optional<std::string> setup_error() const;
    // An exit request without a code (as a session's end would ask); the handler may prevent it.
    void request_exit(std::optional<std::int32_t> code);
    // Ends the loop at once with `code`: Exit is still delivered (the session is ending).
    void end_loop(std::int32_t code);
    bool restart_requested() const { return restart_requested_.load(); }

    // Where the native side reports.
    NativeSink& sink();
    const AppContext& context() const { return options_.context; }

    // App.
    std::shared_ptr<Window> window(std::string_view label) const override;
    std::vector<std::shared_ptr<Window>> windows() const override;
    ShellResult<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    ShellResult<std::vector<MonitorInfo>> available_monitors() const override;
    ShellStatus emit_all(std::string_view event, const base::Json& payload) override;
    ShellStatus emit_to(std::string_view label, std::string_view event,
                        const base::Json& payload) override;
    ShellResult<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
    std::shared_ptr<Tray> tray_by_id(std::string_view id) const override;
    ShellStatus run_on_main_thread(std::function<void()> task) override;
    bool on_main_thread() const override;
    void exit(std::int32_t code) override;
    void restart() override;
    AsyncRuntime& runtime() override { return *this; }
    std::string package_version() const override { return options_.context.identity.version; }
    ShellResult<std::filesystem::path> app_data_dir() const override;
    Notifications& notifications() override;
    Dialogs& dialogs() override;
    Opener& opener() override;

    // AsyncRuntime.
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> job) override;
    ShellStatus run_blocking(std::function<void()> job) override;

    // BridgeCore.
    void invoke(const std::string& label, const std::string& command, base::Json args,
                ReplyFn reply) override;
    void connected(const std::string& label, EventSendFn send) override;
    void disconnected(const std::string& label) override;

    // For the models (not part of App).
    void post_native(std::function<void()> work);
    NativeDesktop& desktop() { return *options_.desktop; }
    NativeWindows* native_windows() { return options_.windows.get(); }
    std::optional<MonitorInfo> monitor_at(PhysicalPosition position) const;
    void deliver_window_event(const std::string& label, WindowEvent event);
    void deliver_menu_event(const MenuEvent& event);
    void forget_window(const std::string& label);
    void enqueue_event(const std::string& label, std::string_view event, const base::Json& payload);

protected:
    void manage_erased(std::type_index type, std::shared_ptr<void> value) override;
    std::shared_ptr<void> state_erased(std::type_index type) const override;

private:
    class Sink;
    class Plugins;
    struct Route {
        std::mutex mutex;
        EventSendFn send;
        std::deque<std::pair<std::string, base::Json>> pending;
    };

    explicit ShellCore(ShellCoreOptions options);
    std::shared_ptr<CoreWindow> find_window(std::string_view label) const;
    std::shared_ptr<CoreTray> find_tray(std::string_view id) const;
    std::shared_ptr<Route> route(std::string_view label);
    void handle_exit_request(std::optional<std::int32_t> code);
    void finish(std::int32_t code);
    bool take_tasks(std::deque<std::function<void()>>& out);
    void call_service(const std::shared_ptr<CoreWindow>& window, const std::string& command,
                      const base::Json& args, CallReply reply);

    ShellCoreOptions options_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<Plugins> plugins_;

    // Event loop.
    mutable std::mutex loop_mutex_;
    std::deque<std::function<void()>> tasks_;
    std::thread::id loop_thread_;
    bool loop_running_ = false;
    bool loop_ended_ = false;
    std::optional<std::int32_t> end_code_;
    std::optional<std::string> setup_error_;
    RunEventHandler run_handler_;
    std::atomic<bool> restart_requested_{false};

    // Handlers (set before run, read on the loop thread).
    InvokeHandler invoke_handler_;
    WindowEventHandler window_handler_;
    MenuEventHandler menu_handler_;

    // Models.
    mutable std::mutex model_mutex_;
    std::vector<std::shared_ptr<CoreWindow>> windows_;
    std::vector<std::shared_ptr<CoreTray>> trays_;
    std::vector<MonitorInfo> monitors_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

    // Event routes by label.
    std::mutex routes_mutex_;
    std::map<std::string, std::shared_ptr<Route>, std::less<>> routes_;

    std::unique_ptr<TaskPool> workers_;
    std::unique_ptr<TaskPool> blocking_;
};

}  // namespace ostrelle::platform::shell
