/*
 * Runs the application's event loop and keeps its models of windows, trays, monitors and typed
 * state. Native facts come in through Sink, which updates the models at once and queues the
 * handler calls. One task queue, filled by run_on_main_thread, carries those calls, native work
 * and the pages' own commands to the loop thread. Events for pages go through a route per label
 * that stores them while no connection stands. Models, loop and routes have separate mutexes, and
 * the program's handlers are called with none of these held. Handlers are read without a lock, so
 * they must be set before run() starts.
 */
#include "platform/shell/shell_core.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "platform/shell/core_models.h"

namespace ostrelle::platform::shell {
namespace {

// Rethrows the stored exception to learn its type: a runtime_error("disk full") gives "disk full",
// while a thrown int gives the fixed text.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Lives on the stack of handle_exit_request for one handler call, so a handler must not keep the
// pointer it gets in the RunEvent.
class CoreExitRequest final : public ExitRequest {
public:
    explicit CoreExitRequest(std::optional<std::int32_t> code) : code_(code) {}
    std::optional<std::int32_t> code() const override { return code_; }
    void prevent_exit() override { prevented_ = true; }
    bool prevented() const { return prevented_; }

private:
    std::optional<std::int32_t> code_;
    bool prevented_ = false;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(why);
}

// Reads one required argument of a shell service; the error is the page's rejection text.
template <class T>
ShellResult<T> arg(const base::Json& args, std::string_view command, const char* key) {
    // A missing key is told apart from a bad value: without "title" the text ends in "missing
    // required key title", while a value of the wrong type brings the JSON library's own message.
    if (!args.is_object() || !args.contains(key)) {
        return tl::unexpected(invalid_args(key, command, "command " + std::string(command) +
                                                             " missing required key " + key));
    }
    try {
        return args.at(key).get<T>();
    } catch (const std::exception& e) {
        return tl::unexpected(invalid_args(key, command, e.what()));
    }
}

ShellResult<std::int32_t> int_arg(const base::Json& args, std::string_view command,
                                  const char* key) {
    auto value = arg<base::Json>(args, command, key);
    if (!value) return tl::unexpected(value.error());
    // The range is checked before the value is narrowed, so 2147483648 is refused rather than
    // wrapped. 1.0 is refused too, because JSON keeps it as a floating-point number.
    if (!value->is_number_integer() || *value < INT32_MIN || *value > INT32_MAX) {
        return tl::unexpected(invalid_args(key, command, "expected a signed 32-bit integer"));
    }
    return value->get<std::int32_t>();
}

}  // namespace

// Native facts, turned into model changes at once and into handler calls on the loop.
class ShellCore::Sink final : public NativeSink {
public:
    explicit Sink(ShellCore& core) : core_(core) {}

    // The model is updated before the handler call is queued, so by the time the handler runs the
    // window holds this fact or a later one. The page's event is sent from the calling thread and
    // does not wait for the loop. Facts for an unknown label are dropped.
    void window_focus_changed(const std::string& label, bool focused) override {
        auto window = core_.find_window(label);
        if (!window) return;
        window->note_focused(focused);
        WindowEvent event;
        event.kind = WindowEvent::Kind::Focused;
        event.focused = focused;
        core_.deliver_window_event(label, std::move(event));
        core_.enqueue_event(label, kWindowFocusEvent, base::Json(focused));
    }
    void window_moved(const std::string& label, PhysicalPosition position) override {
        auto window = core_.find_window(label);
        if (!window) return;
        window->note_position(position);
        WindowEvent event;
        event.kind = WindowEvent::Kind::Moved;
        event.position = position;
        core_.deliver_window_event(label, std::move(event));
        core_.enqueue_event(label, kWindowMovedEvent,
                            base::Json{{"x", position.x}, {"y", position.y}});
    }
    void window_resized(const std::string& label, std::uint32_t width,
                        std::uint32_t height) override {
        // Nothing is noted on the window here, and the handler's event carries no size; only the
        // page's event has the numbers.
        if (!core_.find_window(label)) return;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Resized;
        core_.deliver_window_event(label, std::move(event));
        core_.enqueue_event(label, kWindowResizedEvent,
                            base::Json{{"width", width}, {"height", height}});
    }
    void window_minimized_changed(const std::string& label, bool minimized) override {
        if (auto window = core_.find_window(label)) window->note_minimized(minimized);
    }
    void window_close_requested(const std::string& label) override {
        if (auto window = core_.find_window(label)) window->request_close();
    }
    void window_gone(const std::string& label) override {
        if (auto window = core_.find_window(label)) window->note_native_gone();
    }
    void window_handle_changed(const std::string& label, NativeWindowHandle handle) override {
        if (auto window = core_.find_window(label)) window->note_handle(handle);
    }
    void tray_event(const TrayEvent& event) override {
        (void)core_.run_on_main_thread([&core = core_, event] {
            // The tray is looked up when the task runs, not when the event arrives, so one that is
            // gone by then is skipped.
            auto tray = core.find_tray(event.tray_id);
            if (!tray) return;
            if (auto handler = tray->tray_handler()) handler(event);
        });
    }
    void menu_item_chosen(const std::string& item_id, const std::string& tray_id,
                          const std::string& window_label) override {
        (void)window_label;
        (void)core_.run_on_main_thread([&core = core_, item_id, tray_id] {
            MenuEvent event{item_id};
            // The tray's own handler comes first, then the program-wide one, both in one task. An
            // empty tray_id goes straight to the second. An exception from the first ends the
            // task, so the second is not reached.
            if (!tray_id.empty()) {
                if (auto tray = core.find_tray(tray_id)) {
                    if (auto handler = tray->menu_handler()) handler(event);
                }
            }
            if (core.menu_handler_) core.menu_handler_(core, event);
        });
    }
    void monitors_changed(std::vector<MonitorInfo> monitors) override {
        std::lock_guard lock(core_.model_mutex_);
        core_.monitors_ = std::move(monitors);
    }
    // Ends the loop without an ExitRequested event, so no handler can prevent it; the Exit event
    // still follows.
    void session_ending() override { core_.end_loop(0); }

private:
    ShellCore& core_;
};

// The notification, dialog and opener plug-ins over the native desktop.
class ShellCore::Plugins final : public Notifications, public Dialogs, public Opener {
public:
    explicit Plugins(ShellCore& core) : core_(core) {}

    // Success means only that the work was handed over: the native result is dropped. The texts
    // are copied because the views may be dead when the loop gets to them.
    ShellStatus show(std::string_view title, std::string_view body) override {
        core_.post_native([&core = core_, title = std::string(title), body = std::string(body)] {
            (void)core.desktop().notify(title, body);
        });
        return {};
    }
    // Holds the calling thread until the user answers, which is why call_service runs it on the
    // blocking pool.
    ShellResult<bool> message(const MessageDialog& dialog) override {
        return core_.desktop().message_dialog(dialog);
    }
    ShellStatus open_url(std::string_view url) override {
        if (!opener_allows(url)) return tl::unexpected("Not allowed to open url " + std::string(url));
        return core_.desktop().open_url(std::string(url));
    }

private:
    ShellCore& core_;
};

std::shared_ptr<ShellCore> ShellCore::create(ShellCoreOptions options) {
    std::shared_ptr<ShellCore> core(new ShellCore(std::move(options)));
    // The configured windows are created here and not in the constructor, because create_window
    // uses weak_from_this, which is empty until a shared_ptr owns the core. A failed entry, such
    // as a repeated label, is skipped and the others go on.
    for (const auto& config : core->options_.context.windows) (void)core->create_window(config);
    return core;
}

ShellCore::ShellCore(ShellCoreOptions options)
    : options_(std::move(options)),
      sink_(std::make_unique<Sink>(*this)),
      plugins_(std::make_unique<Plugins>(*this)),
      workers_(std::make_unique<TaskPool>("shell-worker", options_.workers)),
      blocking_(std::make_unique<TaskPool>("shell-blocking", options_.blocking_threads)) {}

ShellCore::~ShellCore() {
    // Pool jobs may hold a plain pointer to the core, so the pools are stopped while its other
    // members still exist.
    workers_->stop();
    blocking_->stop();
}

void ShellCore::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
void ShellCore::set_window_event_handler(WindowEventHandler handler) {
    window_handler_ = std::move(handler);
}
void ShellCore::set_menu_event_handler(MenuEventHandler handler) {
    menu_handler_ = std::move(handler);
}
NativeSink& ShellCore::sink() { return *sink_; }

// ---- event loop ----

int ShellCore::run(RunEventHandler handler, SetupFn setup) {
    {
        std::lock_guard lock(loop_mutex_);
        // Recorded before setup runs, so on_main_thread() already answers true inside it.
        loop_thread_ = std::this_thread::get_id();
        loop_running_ = true;
    }
    run_handler_ = std::move(handler);
    options_.desktop->attach(*sink_);

    if (setup) {
        ShellStatus status;
        try {
            status = setup(*this);
        } catch (...) {
            // An exception from setup is treated like a returned error: it becomes setup_error_
            // and, unless an end code was set earlier, exit code 1. The Ready event is then left
            // out.
            status = tl::unexpected(describe(std::current_exception()));
        }
        if (!status) {
            std::lock_guard lock(loop_mutex_);
            setup_error_ = status.error();
            if (!end_code_) end_code_ = 1;
        }
    }
    bool ended_early = false;
    {
        std::lock_guard lock(loop_mutex_);
        ended_early = end_code_.has_value();
    }
    if (!ended_early && run_handler_) {
        RunEvent ready{RunEvent::Kind::Ready, nullptr};
        run_handler_(*this, ready);
    }

    std::deque<std::function<void()>> batch;
    // take_tasks swaps the whole queue into the empty batch, so tasks run without the lock and in
    // the order they were queued. What a task queues itself waits for the next batch.
    while (take_tasks(batch)) {
        while (!batch.empty()) {
            auto task = std::move(batch.front());
            batch.pop_front();
            try {
                task();
            } catch (...) {
                // A closure on the loop reports its own failures; the loop goes on.
            }
            // Checked after each task, so that nothing more runs once the loop is to end: if the
            // first of three tasks calls finish, the other two stay in the batch and are dropped
            // below.
            std::lock_guard lock(loop_mutex_);
            if (end_code_) break;
        }
        if (!batch.empty()) break;
    }

    // Sent after a failed setup as well. Tasks queued by this handler are still accepted but do
    // not run, since the loop is over and the queue is cleared next.
    if (run_handler_) {
        RunEvent exit_event{RunEvent::Kind::Exit, nullptr};
        run_handler_(*this, exit_event);
    }
    std::int32_t code = 0;
    {
        std::lock_guard lock(loop_mutex_);
        loop_running_ = false;
        // From here on run_on_main_thread refuses work, so a page's command gets an error instead
        // of waiting for a loop that no longer turns.
        loop_ended_ = true;
        code = end_code_.value_or(0);
        batch.clear();
        tasks_.clear();  // closures may hold the core; nothing runs them any more
    }
    // Read only after the Exit event, so a restart asked for in that handler still counts. The
    // single-instance hold is released before the new process starts, or that process could be
    // taken for a second launch.
    if (restart_requested_) {
        if (options_.single_instance) options_.single_instance->release();
        if (options_.before_restart) options_.before_restart();
        (void)options_.desktop->start_self(options_.args);
    }
    return code;
}

bool ShellCore::take_tasks(std::deque<std::function<void()>>& out) {
    for (;;) {
        {
            std::lock_guard lock(loop_mutex_);
            // The end code goes before waiting tasks: with both present the loop ends and the
            // tasks are left.
            if (end_code_) return false;
            if (!tasks_.empty()) {
                out.swap(tasks_);
                return true;
            }
        }
        // Waits without the lock so that other threads can queue tasks. A wake that comes between
        // the check above and this call has to end the wait, or its task would sit in the queue.
        options_.desktop->wait();
    }
}

std::optional<std::string> ShellCore::setup_error() const {
    std::lock_guard lock(loop_mutex_);
    return setup_error_;
}

// Queues even when called on the loop thread, so the task does not run inside the caller. Tasks
// queued before run() are kept and run after setup and Ready. The wake comes after the lock is
// released, so the woken loop does not run into it.
ShellStatus ShellCore::run_on_main_thread(std::function<void()> task) {
    {
        std::lock_guard lock(loop_mutex_);
        if (loop_ended_) return tl::unexpected(std::string("The event loop has ended"));
        tasks_.push_back(std::move(task));
    }
    options_.desktop->wake();
    return {};
}

// Drops the result, so work posted after the loop has ended is lost without a word to the caller.
void ShellCore::post_native(std::function<void()> work) { (void)run_on_main_thread(std::move(work)); }

bool ShellCore::on_main_thread() const {
    std::lock_guard lock(loop_mutex_);
    return loop_running_ && loop_thread_ == std::this_thread::get_id();
}

void ShellCore::request_exit(std::optional<std::int32_t> code) {
    (void)run_on_main_thread([this, code] { handle_exit_request(code); });
}

// Runs on the loop thread, so the handler decides before the next task starts. A prevented request
// leaves the loop running; otherwise a request without a code ends it with 0.
void ShellCore::handle_exit_request(std::optional<std::int32_t> code) {
    CoreExitRequest request(code);
    RunEvent event{RunEvent::Kind::ExitRequested, &request};
    if (run_handler_) run_handler_(*this, event);
    if (!request.prevented()) finish(code.value_or(0));
}

void ShellCore::finish(std::int32_t code) {
    {
        std::lock_guard lock(loop_mutex_);
        // The first code stays: when exit(3) has ended the loop and the Exit handler calls
        // restart(), run() still returns 3.
        if (!end_code_) end_code_ = code;
    }
    options_.desktop->wake();
}

void ShellCore::end_loop(std::int32_t code) { finish(code); }

void ShellCore::exit(std::int32_t code) { request_exit(code); }

void ShellCore::restart() {
    // Set before finish, because the loop may wake and end as soon as the code is there. This way
    // sends no ExitRequested event, so handlers cannot prevent a restart.
    restart_requested_ = true;
    finish(0);
}

// ---- async runtime ----

void ShellCore::spawn(std::function<void()> task) {
    (void)workers_->post([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // Nobody awaits a spawned task: what escapes it has nowhere to go.
        }
    });
}

void ShellCore::spawn_blocking(std::function<void()> job) {
    (void)blocking_->post([job = std::move(job)] {
        try {
            job();
        } catch (...) {
        }
    });
}

ShellStatus ShellCore::run_blocking(std::function<void()> job) {
    // The promise is shared between the job and this call, and each holds it as long as it needs
    // it; a promise itself cannot be copied. A job on the blocking pool should not call this: it
    // would hold one pool thread while waiting for another, and with a single thread the wait
    // would not end.
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = outcome->get_future();
    bool posted = blocking_->post([job = std::move(job), outcome] {
        try {
            job();
            outcome->set_value(std::nullopt);
        } catch (...) {
            outcome->set_value(describe(std::current_exception()));
        }
    });
    if (!posted) return tl::unexpected(std::string("The blocking pool has stopped"));
    auto error = future.get();
    if (error) return tl::unexpected(*error);
    return {};
}

// ---- state store ----

void ShellCore::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(model_mutex_);
    state_.emplace(type, std::move(value));  // the first registration stays
}

// The key is the exact type given to manage, and the cast back in try_state depends on that. A
// value stored as a derived type is not found under its base; an unknown type gives null.
std::shared_ptr<void> ShellCore::state_erased(std::type_index type) const {
    std::lock_guard lock(model_mutex_);
    auto it = state_.find(type);
    return it == state_.end() ? nullptr : it->second;
}

// ---- windows, trays, monitors ----

std::shared_ptr<CoreWindow> ShellCore::find_window(std::string_view label) const {
    std::lock_guard lock(model_mutex_);
    for (const auto& window : windows_) {
        if (window->label() == label) return window;
    }
    return nullptr;
}

std::shared_ptr<Window> ShellCore::window(std::string_view label) const { return find_window(label); }

std::vector<std::shared_ptr<Window>> ShellCore::windows() const {
    std::lock_guard lock(model_mutex_);
    // A copy of the list, so callers can go through it without the lock while windows come and go.
    return {windows_.begin(), windows_.end()};
}

ShellResult<std::shared_ptr<Window>> ShellCore::create_window(const WindowConfig& config) {
    if (config.label.empty()) return tl::unexpected(std::string("A window needs a label"));
    std::shared_ptr<CoreWindow> window;
    {
        // The label check and the insertion share one lock, so two threads creating the same label
        // cannot both succeed.
        std::lock_guard lock(model_mutex_);
        for (const auto& existing : windows_) {
            if (existing->label() == config.label) {
                return tl::unexpected("a window with label `" + config.label + "` already exists");
            }
        }
        // The core owns the window, so it hands over only a weak pointer to itself; a shared one
        // kept there would make a cycle.
        window = std::make_shared<CoreWindow>(weak_from_this(), config);
        windows_.push_back(window);
    }
    // Shown after the lock is released, so model_mutex_ is free for lookups on the way. A failed
    // show does not undo the creation.
    if (config.visible) (void)window->show();
    return window;
}

void ShellCore::forget_window(const std::string& label) {
    std::lock_guard lock(model_mutex_);
    // Removes only the core's own reference: a caller or queued task that holds the window keeps
    // the object alive.
    std::erase_if(windows_, [&](const auto& window) { return window->label() == label; });
}

ShellResult<std::vector<MonitorInfo>> ShellCore::available_monitors() const {
    std::lock_guard lock(model_mutex_);
    return monitors_;
}

std::optional<MonitorInfo> ShellCore::monitor_at(PhysicalPosition position) const {
    std::lock_guard lock(model_mutex_);
    for (const auto& monitor : monitors_) {
        // The right and bottom edges lie outside: a monitor at x = -1920 with width 1920 has right
        // = 0, so x = -1 is on it and x = 0 is not. The 64-bit sum keeps a negative origin signed,
        // which adding an unsigned width in 32 bits would not. Where monitors overlap, the first
        // in the list wins.
        auto right = static_cast<std::int64_t>(monitor.position.x) + monitor.width;
        auto bottom = static_cast<std::int64_t>(monitor.position.y) + monitor.height;
        if (position.x >= monitor.position.x && position.x < right &&
            position.y >= monitor.position.y && position.y < bottom) {
            return monitor;
        }
    }
    return std::nullopt;
}

ShellResult<std::shared_ptr<Tray>> ShellCore::create_tray(TrayConfig config) {
    if (config.id.empty()) return tl::unexpected(std::string("A tray icon needs an id"));
    std::shared_ptr<CoreTray> tray;
    {
        std::lock_guard lock(model_mutex_);
        for (const auto& existing : trays_) {
            if (existing->id() == config.id) {
                return tl::unexpected("a tray icon with id `" + config.id + "` already exists");
            }
        }
        tray = std::make_shared<CoreTray>(weak_from_this(), std::move(config));
        trays_.push_back(tray);
    }
    // Done outside the lock, once the tray is in the list, so an event that names it can already
    // find it.
    tray->add_native();
    return tray;
}

std::shared_ptr<CoreTray> ShellCore::find_tray(std::string_view id) const {
    std::lock_guard lock(model_mutex_);
    for (const auto& tray : trays_) {
        if (tray->id() == id) return tray;
    }
    return nullptr;
}

std::shared_ptr<Tray> ShellCore::tray_by_id(std::string_view id) const { return find_tray(id); }

void ShellCore::deliver_window_event(const std::string& label, WindowEvent event) {
    // The task holds the window found here, so its handler gets a live object even if the window
    // is forgotten before the loop reaches it.
    auto window = find_window(label);
    if (!window) return;
    (void)run_on_main_thread([this, window, event = std::move(event)]() mutable {
        if (event.kind != WindowEvent::Kind::CloseRequested) {
            if (window_handler_) window_handler_(*window, event);
            return;
        }
        // The flag is shared because a handler may copy prevent_close and keep it past this task.
        // It is read right after the handler returns, so a later call has no effect.
        auto prevented = std::make_shared<bool>(false);
        event.prevent_close = [prevented] { *prevented = true; };
        if (window_handler_) window_handler_(*window, event);
        if (*prevented) return;
        // Without a veto, or without any handler, the window is destroyed first and Destroyed is
        // delivered after it, in the same task.
        window->destroy();
        WindowEvent destroyed;
        destroyed.kind = WindowEvent::Kind::Destroyed;
        if (window_handler_) window_handler_(*window, destroyed);
    });
}

void ShellCore::deliver_menu_event(const MenuEvent& event) {
    (void)run_on_main_thread([this, event] {
        if (menu_handler_) menu_handler_(*this, event);
    });
}

ShellResult<std::filesystem::path> ShellCore::app_data_dir() const {
    if (options_.app_data_dir.empty()) {
        return tl::unexpected(std::string("Failed to determine the application's AppData directory"));
    }
    return options_.app_data_dir;
}

// One object implements all three plug-in interfaces, so the three accessors return it under
// different types.
Notifications& ShellCore::notifications() { return *plugins_; }
Dialogs& ShellCore::dialogs() { return *plugins_; }
Opener& ShellCore::opener() { return *plugins_; }

// ---- events ----

std::shared_ptr<ShellCore::Route> ShellCore::route(std::string_view label) {
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(label);
    // Made on first use, whether or not a window has the label, so events can gather before the
    // window exists. routes_mutex_ covers only the lookup; each route has its own mutex, so a slow
    // send holds up its own label and not the others.
    if (it == routes_.end()) it = routes_.emplace(std::string(label), std::make_shared<Route>()).first;
    return it->second;
}

void ShellCore::enqueue_event(const std::string& label, std::string_view event,
                              const base::Json& payload) {
    auto target = route(label);
    std::lock_guard lock(target->mutex);
    if (target->send) {
        // The route's mutex is held across the send, which keeps events from several threads in
        // one order. An event whose send fails goes on to the checks below and may be stored.
        if (target->send(event, payload)) return;
        target->send = nullptr;  // the connection is gone: keep what follows for the next page
    }
    // Facts about the window itself are stale by the time a page connects: it asks afresh.
    bool window_fact = event == kWindowFocusEvent || event == kWindowMovedEvent ||
                       event == kWindowResizedEvent;
    if (is_transient_event(event) || window_fact) return;
    target->pending.emplace_back(std::string(event), payload);
    // Past the limit the oldest event gives way, so a page that connects late hears the newest
    // ones.
    if (target->pending.size() > kMaxPendingEvents) target->pending.pop_front();
}

ShellStatus ShellCore::emit_to(std::string_view label, std::string_view event,
                               const base::Json& payload) {
    enqueue_event(std::string(label), event, payload);
    return {};
}

ShellStatus ShellCore::emit_all(std::string_view event, const base::Json& payload) {
    // Labels come from the windows and from the routes, so a label that has only a route is
    // reached too: windows {main} and routes {main, widget} give main and widget. The list is
    // complete before anything is sent, because enqueue_event takes routes_mutex_ itself.
    std::vector<std::string> labels;
    {
        std::lock_guard lock(model_mutex_);
        for (const auto& window : windows_) labels.push_back(window->label());
    }
    {
        std::lock_guard lock(routes_mutex_);
        for (const auto& [label, unused] : routes_) {
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        }
    }
    for (const auto& label : labels) enqueue_event(label, event, payload);
    return {};
}

void ShellCore::connected(const std::string& label, EventSendFn send) {
    auto target = route(label);
    std::lock_guard lock(target->mutex);
    // An event leaves the queue only after its send succeeded: if the second of three fails, two
    // stay for the next connection and this send is not installed.
    while (!target->pending.empty()) {
        auto& [event, payload] = target->pending.front();
        if (!send(event, payload)) return;  // gone again before it heard everything
        target->pending.pop_front();
    }
    // Installed after the backlog and under the same lock, so an event emitted meanwhile waits and
    // reaches the page after the older ones.
    target->send = std::move(send);
}

// Knows only the label, so the end of an old connection must be reported before connected() is
// called for its successor.
void ShellCore::disconnected(const std::string& label) {
    auto target = route(label);
    std::lock_guard lock(target->mutex);
    target->send = nullptr;
}

// ---- calls from pages ----

void ShellCore::invoke(const std::string& label, const std::string& command, base::Json args,
                       ReplyFn reply_fn) {
    CallReply reply(std::move(reply_fn));
    auto window = find_window(label);
    if (command.starts_with("shell:")) {
        // The permission check comes before the window check, so a service that is not allowed
        // gets the same refusal whether or not the window exists. Services then run on the calling
        // thread; other commands go to the loop.
        if (!options_.context.allows(command, label)) {
            reply.reject("Command " + command + " not allowed by ACL");
            return;
        }
        if (!window) {
            reply.reject("window not found: " + label);
            return;
        }
        call_service(window, command, args, reply);
        return;
    }
    if (!window) {
        reply.reject("window not found: " + label);
        return;
    }
    Invocation call{command, std::move(args), false, label, window, shared_from_this(), reply};
    auto status = run_on_main_thread([this, call = std::move(call)]() mutable {
        // The name and the reply are copied first because the call is moved into the handler. A
        // handler returns false for a command it does not know and leaves the answer to this code.
        auto name = call.command;
        auto answer = call.reply;
        bool taken = invoke_handler_ && invoke_handler_(std::move(call));
        if (!taken) answer.reject("Command " + name + " not found");
    });
    // Reached when the loop has ended: the task was not queued, so the page is answered here.
    if (!status) reply.reject(status.error());
}

void ShellCore::call_service(const std::shared_ptr<CoreWindow>& window, const std::string& command,
                             const base::Json& args, CallReply reply) {
    // Window operations have no value to return, so success is answered with null and failure with
    // the operation's text.
    auto done = [&](const ShellStatus& status) {
        if (status) {
            reply.resolve(nullptr);
        } else {
            reply.reject(status.error());
        }
    };
    const std::string_view name = command;
    if (name == service::kWindowLabel) return reply.resolve(window->label());
    if (name == service::kWindowShow) return done(window->show());
    if (name == service::kWindowHide) return done(window->hide());
    if (name == service::kWindowMinimize) return done(window->minimize());
    if (name == service::kWindowUnminimize) return done(window->unminimize());
    if (name == service::kWindowSetFocus) return done(window->set_focus());
    if (name == service::kWindowStartDragging) return done(window->start_dragging());
    if (name == service::kWindowClose) {
        // Answered at once, without waiting for the close handler, which may still keep the
        // window.
        window->request_close();
        return reply.resolve(nullptr);
    }
    if (name == service::kWindowIsVisible) return reply.resolve(*window->is_visible());
    if (name == service::kWindowIsMinimized) return reply.resolve(*window->is_minimized());
    if (name == service::kWindowOuterPosition) {
        auto position = *window->outer_position();
        return reply.resolve(base::Json{{"x", position.x}, {"y", position.y}});
    }
    if (name == service::kWindowSetTitle) {
        auto title = arg<std::string>(args, name, "title");
        if (!title) return reply.reject(title.error());
        return done(window->set_title(*title));
    }
    if (name == service::kWindowSetPosition) {
        // Both numbers are read before the window is touched, so a bad y does not leave it half
        // moved. With both missing, the page hears about x.
        auto x = int_arg(args, name, "x");
        if (!x) return reply.reject(x.error());
        auto y = int_arg(args, name, "y");
        if (!y) return reply.reject(y.error());
        return done(window->set_position({*x, *y}));
    }
    if (name == service::kAppVersion) return reply.resolve(options_.context.identity.version);
    if (name == service::kAppName) return reply.resolve(options_.context.identity.product_name);
    if (name == service::kNotificationShow) {
        auto title = arg<std::string>(args, name, "title");
        if (!title) return reply.reject(title.error());
        auto body = arg<std::string>(args, name, "body");
        if (!body) return reply.reject(body.error());
        return done(plugins_->show(*title, *body));
    }
    if (name == service::kOpenerOpenUrl) {
        auto url = arg<std::string>(args, name, "url");
        if (!url) return reply.reject(url.error());
        if (args.contains("with") && !args["with"].is_null()) {
            // Starting a named program is not granted to any page.
            return reply.reject(std::string("Opening with a named program is not allowed"));
        }
        // Opening may take time, so it runs on the blocking pool and the caller's thread is free
        // again. The address and the reply are copied into the job because this call returns
        // before it runs.
        spawn_blocking([this, url = *url, reply] {
            auto status = plugins_->open_url(url);
            if (status) {
                reply.resolve(nullptr);
            } else {
                reply.reject(status.error());
            }
        });
        return;
    }
    if (name == service::kDialogMessage) {
        auto message = arg<std::string>(args, name, "message");
        if (!message) return reply.reject(message.error());
        MessageDialog dialog;
        dialog.message = *message;
        dialog.buttons = DialogButtons::OkCancel;
        if (args.contains("title") && args["title"].is_string()) dialog.title = args["title"];
        auto kind = args.value("kind", std::string("info"));
        // Any other text falls back to Info: "fatal" gives the same dialog as "info".
        dialog.kind = kind == "warning" ? DialogKind::Warning
                      : kind == "error" ? DialogKind::Error
                                        : DialogKind::Info;
        dialog.ok_label = args.value("okLabel", std::string("Ok"));
        dialog.cancel_label = args.value("cancelLabel", std::string("Cancel"));
        spawn_blocking([this, dialog, reply] {
            auto answer = plugins_->message(dialog);
            if (!answer) return reply.reject(answer.error());
            // The page gets the text of the chosen button, not a boolean: with okLabel "Delete" it
            // hears "Delete" or "Cancel".
            reply.resolve(*answer ? dialog.ok_label : dialog.cancel_label);
        });
        return;
    }
    // Reached by a name that the permission check allows but no branch above handles, so the page
    // still gets an answer.
    reply.reject("Command " + command + " not found");
}

}  // namespace ostrelle::platform::shell
