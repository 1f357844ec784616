/*
 * Plays the native desktop and the pages' native windows in memory. Calls from the shell are
 * recorded or change small models under a mutex, queries hand out copies of that state, and the
 * driving methods report to the sink what a user or the system would have done. No report goes out
 * until `attach` has stored the sink. Every sink call is made after the mutex is released, so a
 * handler may call straight back into these objects. `SimWindows` guards its own state separately
 * and reaches the sink through the desktop.
 */
#include "platform/shell/sim/sim_desktop.h"

#include <algorithm>

namespace ostrelle::platform::shell::sim {

SimDesktop::SimDesktop() {
    // One monitor at the origin exists from the start, so `attach` has something to report even if
    // `set_monitors` was never called.
    monitors_.push_back(MonitorInfo{"\\\\.\\DISPLAY1", {0, 0}, 1920, 1080, 1.0});
}

std::optional<SimTrayIcon> SimDesktop::tray(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SimDesktop::tray_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, unused] : trays_) ids.push_back(id);
    return ids;
}

std::vector<SimPopup> SimDesktop::popups() const {
    std::lock_guard lock(mutex_);
    return popups_;
}

std::vector<SimNotification> SimDesktop::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<MessageDialog> SimDesktop::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

std::vector<std::string> SimDesktop::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::vector<std::vector<std::string>> SimDesktop::self_starts() const {
    std::lock_guard lock(mutex_);
    return self_starts_;
}

// Answers are used first in, first out. After queueing false and true, the first dialog gets
// false, the second true and the third the default answer.
void SimDesktop::queue_dialog_answer(bool answer) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(answer);
}

void SimDesktop::set_default_dialog_answer(bool answer) {
    std::lock_guard lock(mutex_);
    default_answer_ = answer;
}

// The error stays in force for every later dialog until this is called again with nullopt.
void SimDesktop::fail_dialogs(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    dialog_error_ = std::move(error);
}

void SimDesktop::fail_open_url(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}

// Null until `attach`. The lock ends with this call, so callers use the pointer with the mutex
// free.
NativeSink* SimDesktop::sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

// The id is not looked up among the trays, so a click on an unknown or removed tray is reported
// too.
void SimDesktop::click_tray(const std::string& id, TrayEventKind kind, MouseButton button) {
    auto* target = sink();
    if (!target) return;
    TrayEvent event;
    event.tray_id = id;
    event.kind = kind;
    event.button = button;
    target->tray_event(event);
}

namespace {
bool has_enabled_item(const Menu& menu, const std::string& item_id) {
    return std::any_of(menu.items.begin(), menu.items.end(),
                       [&](const MenuItem& item) { return item.id == item_id && item.enabled; });
}
}  // namespace

// Returns false and reports nothing when the tray is unknown, the item is missing or disabled, or
// no sink is attached.
bool SimDesktop::choose_tray_menu_item(const std::string& tray_id, const std::string& item_id) {
    NativeSink* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = trays_.find(tray_id);
        if (it == trays_.end() || !has_enabled_item(it->second.menu, item_id) || !sink_) return false;
        target = sink_;
    }
    // Called outside the lock because a handler may answer with, say, `set_tray_menu`, which takes
    // the same mutex. The empty last argument is the window label, which only a popup choice has.
    target->menu_item_chosen(item_id, tray_id, {});
    return true;
}

bool SimDesktop::choose_popup_item(const std::string& item_id) {
    NativeSink* target = nullptr;
    std::string label;
    {
        std::lock_guard lock(mutex_);
        // Only the latest popup can be chosen from. It stays in the list afterwards, so a second
        // choice from it also succeeds.
        if (popups_.empty() || !has_enabled_item(popups_.back().menu, item_id) || !sink_) {
            return false;
        }
        target = sink_;
        label = popups_.back().window_label;
    }
    target->menu_item_chosen(item_id, {}, label);
    return true;
}

void SimDesktop::set_monitors(std::vector<MonitorInfo> monitors) {
    NativeSink* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Copied here because the argument itself is moved into the sink below. Without a sink the
        // list is kept and `attach` delivers it.
        monitors_ = monitors;
        target = sink_;
    }
    if (target) target->monitors_changed(std::move(monitors));
}

void SimDesktop::end_session() {
    if (auto* target = sink()) target->session_ending();
}

void SimDesktop::wait() {
    std::unique_lock lock(mutex_);
    // The flag keeps a wake that came before the wait, and the predicate filters spurious wakeups.
    // Several wakes before one wait count as one, and clearing the flag under the lock lets a
    // single waiter through per wake.
    woken_cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
}

void SimDesktop::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    woken_cv_.notify_all();
}

void SimDesktop::add_tray(const std::string& id, const RgbaImage& icon, const std::string& tooltip,
                          const Menu& menu, bool menu_on_left_click) {
    std::lock_guard lock(mutex_);
    // Adding an id again replaces the whole entry and restarts its icon change count at 0.
    trays_[id] = SimTrayIcon{icon, tooltip, menu, menu_on_left_click, 0};
}

void SimDesktop::set_tray_icon(const std::string& id, const RgbaImage& icon) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    it->second.icon = icon;
    // Counts calls, not differences: setting the same icon twice after `add_tray` gives 2.
    ++it->second.icon_changes;
}

void SimDesktop::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
    std::lock_guard lock(mutex_);
    if (auto it = trays_.find(id); it != trays_.end()) it->second.tooltip = tooltip;
}

void SimDesktop::set_tray_menu(const std::string& id, const Menu& menu) {
    std::lock_guard lock(mutex_);
    if (auto it = trays_.find(id); it != trays_.end()) it->second.menu = menu;
}

void SimDesktop::remove_tray(const std::string& id) {
    std::lock_guard lock(mutex_);
    trays_.erase(id);
}

void SimDesktop::popup_menu(const std::string& window_label, NativeWindowHandle owner,
                            const Menu& menu) {
    std::lock_guard lock(mutex_);
    popups_.push_back(SimPopup{window_label, owner, menu});
}

ShellStatus SimDesktop::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    notifications_.push_back(SimNotification{title, body});
    return {};
}

// The dialog is recorded even when it fails. A set error wins over queued answers and leaves them
// queued for the dialogs after it is cleared.
ShellResult<bool> SimDesktop::message_dialog(const MessageDialog& dialog) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    if (dialog_error_) return tl::unexpected(*dialog_error_);
    if (dialog_answers_.empty()) return default_answer_;
    bool answer = dialog_answers_.front();
    dialog_answers_.pop_front();
    return answer;
}

ShellStatus SimDesktop::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    // Unlike a failed dialog, a failed open leaves no record.
    if (open_error_) return tl::unexpected(*open_error_);
    opened_urls_.push_back(url);
    return {};
}

ShellStatus SimDesktop::start_self(const std::vector<std::string>& args) {
    std::lock_guard lock(mutex_);
    self_starts_.push_back(args);
    return {};
}

// Keeps only the sink's address, so the sink must outlive its use here. The current monitors are
// reported before this returns.
void SimDesktop::attach(NativeSink& sink) {
    std::vector<MonitorInfo> monitors;
    {
        std::lock_guard lock(mutex_);
        sink_ = &sink;
        monitors = monitors_;
    }
    sink.monitors_changed(std::move(monitors));
}

// ---- windows ----

void SimWindows::record(std::string call) {
    // Takes no lock itself: the caller must already hold `mutex_`.
    calls_.push_back(std::move(call));
}

std::vector<std::string> SimWindows::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool SimWindows::is_open(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return open_.count(label) != 0;
}

bool SimWindows::is_shown(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(label);
    return it != open_.end() && it->second.shown;
}

// The configuration includes later `set_title` and `set_position` calls, not just the values given
// to `open`.
std::optional<WindowConfig> SimWindows::opened_with(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(label);
    if (it == open_.end()) return std::nullopt;
    return it->second.config;
}

void SimWindows::close_by_user(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        // A label that isn't open ends here, with nothing recorded or reported.
        if (!open_.erase(label)) return;
        record("gone " + label);
    }
    if (auto* sink = desktop_.sink()) {
        // The handle is withdrawn first, so the sink no longer holds it when it hears that the
        // window is gone.
        sink->window_handle_changed(label, nullptr);
        sink->window_gone(label);
    }
}

// Only asks: the window stays open here until `close` or `close_by_user` removes it.
void SimWindows::request_close(const std::string& label) {
    if (auto* sink = desktop_.sink()) sink->window_close_requested(label);
}

// Reports the move without changing the stored configuration, whose position follows
// `set_position` alone.
void SimWindows::move_by_user(const std::string& label, PhysicalPosition position) {
    if (auto* sink = desktop_.sink()) sink->window_moved(label, position);
}

void SimWindows::focus_by_user(const std::string& label, bool focused) {
    if (auto* sink = desktop_.sink()) sink->window_focus_changed(label, focused);
}

void SimWindows::open(const std::string& label, const std::string& page,
                      const WindowConfig& config) {
    std::uintptr_t token = 0;
    {
        std::lock_guard lock(mutex_);
        record("open " + label + " " + page);
        // Each open takes a new number, so reopening a label yields a different handle. It is only
        // an identity and points at no object.
        token = next_token_++;
        open_[label] = State{config, true, token};
    }
    if (auto* sink = desktop_.sink()) {
        sink->window_handle_changed(label, reinterpret_cast<NativeWindowHandle>(token));
    }
}

// The call is recorded even for a label that isn't open; only the state change needs an open
// window.
void SimWindows::show(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("show " + label);
    if (auto it = open_.find(label); it != open_.end()) it->second.shown = true;
}

void SimWindows::hide(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("hide " + label);
    if (auto it = open_.find(label); it != open_.end()) it->second.shown = false;
}

void SimWindows::focus(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("focus " + label);
}

void SimWindows::minimize(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("minimize " + label);
}

void SimWindows::unminimize(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("unminimize " + label);
}

void SimWindows::set_title(const std::string& label, const std::string& title) {
    std::lock_guard lock(mutex_);
    record("title " + label + " " + title);
    if (auto it = open_.find(label); it != open_.end()) it->second.config.title = title;
}

void SimWindows::set_position(const std::string& label, PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    // Moving "main" to x 10, y 20 is recorded as "position main 10,20".
    record("position " + label + " " + std::to_string(position.x) + "," + std::to_string(position.y));
    if (auto it = open_.find(label); it != open_.end()) it->second.config.position = position;
}

void SimWindows::set_always_on_top(const std::string& label, bool on_top) {
    std::lock_guard lock(mutex_);
    record("topmost " + label + (on_top ? " on" : " off"));
}

void SimWindows::start_dragging(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("drag " + label);
}

// Closing from the shell's side sends the sink no report, unlike `close_by_user`, and is recorded
// even if the window is already gone.
void SimWindows::close(const std::string& label) {
    std::lock_guard lock(mutex_);
    record("close " + label);
    open_.erase(label);
}

}  // namespace ostrelle::platform::shell::sim
