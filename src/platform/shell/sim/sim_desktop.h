// The simulated desktop: a recorded, drivable `NativeDesktop` (tray icons, menus, notifications,
// dialogs with scripted answers, opened addresses, monitors) and `SimWindows`, recorded native
// windows for the pages. Portable: tests run the real `ShellCore` on them on either build.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/native.h"

namespace ostrelle::platform::shell::sim {

struct SimTrayIcon {
    RgbaImage icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = false;
    int icon_changes = 0;  // set_tray_icon calls after the icon was added
};

struct SimPopup {
    std::string window_label;
    NativeWindowHandle owner = nullptr;
    Menu menu;
};

struct SimNotification {
    std::string title;
    std::string body;
    friend bool operator==(const SimNotification&, const SimNotification&) = default;
};

class SimDesktop final : public NativeDesktop {
public:
    // One 1920 x 1080 monitor at (0, 0) until told otherwise.
    SimDesktop();

    // What the program did.
    std::optional<SimTrayIcon> tray(const std::string& id) const;
    std::vector<std::string> tray_ids() const;
    std::vector<SimPopup> popups() const;
    std::vector<SimNotification> notifications() const;
    std::vector<MessageDialog> dialogs() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::vector<std::string>> self_starts() const;

    // Scripted answers: dialogs take the queued answers in order, then `default_answer`
    // (initially true: Ok/Yes). An address or dialog failure makes the next calls fail.
    void queue_dialog_answer(bool answer);
    void set_default_dialog_answer(bool answer);
    void fail_dialogs(std::optional<std::string> error);
    void fail_open_url(std::optional<std::string> error);

    // Driving the program as a person or the system would. Menu items must be on the shown menu:
    // false when the tray, the item or an enabled item is not there.
    void click_tray(const std::string& id, TrayEventKind kind = TrayEventKind::Click,
                    MouseButton button = MouseButton::Left);
    bool choose_tray_menu_item(const std::string& tray_id, const std::string& item_id);
    // Chooses an item of the last popup menu; false when there is no such enabled item.
    bool choose_popup_item(const std::string& item_id);
    void set_monitors(std::vector<MonitorInfo> monitors);
    void end_session();
    // Null until the core attached.
    NativeSink* sink() const;

    // NativeDesktop.
    void wait() override;
    void wake() override;
    void add_tray(const std::string& id, const RgbaImage& icon, const std::string& tooltip,
                  const Menu& menu, bool menu_on_left_click) override;
    void set_tray_icon(const std::string& id, const RgbaImage& icon) override;
    void set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
    void set_tray_menu(const std::string& id, const Menu& menu) override;
    void remove_tray(const std::string& id) override;
    void popup_menu(const std::string& window_label, NativeWindowHandle owner,
                    const Menu& menu) override;
    ShellStatus notify(const std::string& title, const std::string& body) override;
    ShellResult<bool> message_dialog(const MessageDialog& dialog) override;
    ShellStatus open_url(const std::string& url) override;
    ShellStatus start_self(const std::vector<std::string>& args) override;
    void attach(NativeSink& sink) override;

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_cv_;
    bool woken_ = false;
    NativeSink* sink_ = nullptr;
    std::map<std::string, SimTrayIcon> trays_;
    std::vector<SimPopup> popups_;
    std::vector<SimNotification> notifications_;
    std::vector<MessageDialog> dialogs_;
    std::deque<bool> dialog_answers_;
    bool default_answer_ = true;
    std::optional<std::string> dialog_error_;
    std::optional<std::string> open_error_;
    std::vector<std::string> opened_urls_;
    std::vector<std::vector<std::string>> self_starts_;
    std::vector<MonitorInfo> monitors_;
};

// Recorded native windows. Each open gives the window a handle token (reported to the core);
// `calls()` lists what the core asked, e.g. "open main index.html", "hide main".
class SimWindows final : public NativeWindows {
public:
    explicit SimWindows(SimDesktop& desktop) : desktop_(desktop) {}

    std::vector<std::string> calls() const;
    bool is_open(const std::string& label) const;
    bool is_shown(const std::string& label) const;
    std::optional<WindowConfig> opened_with(const std::string& label) const;

    // The person closes the browser window (its page goes away): reports the window gone.
    void close_by_user(const std::string& label);
    // The person presses the window's close button.
    void request_close(const std::string& label);
    void move_by_user(const std::string& label, PhysicalPosition position);
    void focus_by_user(const std::string& label, bool focused);

    void open(const std::string& label, const std::string& page, const WindowConfig& config) override;
    void show(const std::string& label) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void minimize(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void set_title(const std::string& label, const std::string& title) override;
    void set_position(const std::string& label, PhysicalPosition position) override;
    void set_always_on_top(const std::string& label, bool on_top) override;
    void start_dragging(const std::string& label) override;
    void close(const std::string& label) override;

private:
    struct State {
        WindowConfig config;
        bool shown = false;
        std::uintptr_t token = 0;
    };
    void record(std::string call);

    SimDesktop& desktop_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, State> open_;
    std::uintptr_t next_token_ = 0x1000;
};

}  // namespace ostrelle::platform::shell::sim
