// The native side of the shell: what the portable core (`ShellCore`) hands to the desktop without
// waiting for it, and how the desktop's facts come back into the core.
//
// The core's models are authoritative: an operation changes the model at once and then queues the
// matching native call onto the event-loop thread. Every call below is therefore made on the
// event-loop thread, one at a time, and must not block for long, except where a call says
// otherwise. Facts travel back through `NativeSink`, callable from any thread; the core updates
// its models and runs the program's handlers on the event-loop thread.
//
// Implementations: the browser app windows (`NativeWindows`, server/browser front end), the sim's
// recorded desktop and the win32 desktop (`NativeDesktop`: loop, tray, menus, notifications,
// dialogs, opener, monitors).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace ostrelle::platform::shell {

// Facts of the desktop, reported into the core from any thread.
class NativeSink {
public:
    virtual ~NativeSink() = default;

    // Windows, by label.
    virtual void window_focus_changed(const std::string& label, bool focused) = 0;
    // Outer position, physical pixels.
    virtual void window_moved(const std::string& label, PhysicalPosition position) = 0;
    // Inner size, physical pixels.
    virtual void window_resized(const std::string& label, std::uint32_t width,
                                std::uint32_t height) = 0;
    virtual void window_minimized_changed(const std::string& label, bool minimized) = 0;
    // The user asked to close the window (title-bar button, Alt+F4, a lost page connection).
    // The core runs the window-event handler; a close not prevented hides and drops the window.
    virtual void window_close_requested(const std::string& label) = 0;
    // The window's native window is gone (the browser window closed) while the model still has
    // it: the model now counts it as hidden; a later show opens a new native window.
    virtual void window_gone(const std::string& label) = 0;
    // The native handle of the window's native window, once known (nullptr when it is gone).
    virtual void window_handle_changed(const std::string& label, NativeWindowHandle handle) = 0;

    // Tray and menus.
    virtual void tray_event(const TrayEvent& event) = 0;
    // A menu item was chosen: from the tray's menu (`tray_id` set) or from a popup menu over a
    // window (`window_label` set).
    virtual void menu_item_chosen(const std::string& item_id, const std::string& tray_id,
                                  const std::string& window_label) = 0;

    // The monitors of the desktop, first the primary; reported at start and after every change.
    virtual void monitors_changed(std::vector<MonitorInfo> monitors) = 0;

    // The user's session ends (log-off, shutdown): the loop ends as for an exit.
    virtual void session_ending() = 0;
};

// The browser app windows of the pages. `open` makes a native window for a label showing its page
// (a path inside the page set, e.g. "index.html"); the implementation forms the page's address
// and its per-window token. The other calls act on the label's open native window and do nothing
// when it has none.
class NativeWindows {
public:
    virtual ~NativeWindows() = default;
    virtual void open(const std::string& label, const std::string& page,
                      const WindowConfig& config) = 0;
    virtual void show(const std::string& label) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    virtual void minimize(const std::string& label) = 0;
    virtual void unminimize(const std::string& label) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void set_position(const std::string& label, PhysicalPosition position) = 0;
    // Without activating the window.
    virtual void set_always_on_top(const std::string& label, bool on_top) = 0;
    // Starts moving the window with the pointer that is down now.
    virtual void start_dragging(const std::string& label) = 0;
    // Closes and forgets the native window; no close request follows.
    virtual void close(const std::string& label) = 0;
};

// The desktop apart from the pages' windows.
class NativeDesktop {
public:
    virtual ~NativeDesktop() = default;

    // The event loop. `wait` blocks the event-loop thread until `wake` is called (from any thread)
    // or native input arrives, serving the desktop's own messages meanwhile; it may return early.
    virtual void wait() = 0;
    virtual void wake() = 0;

    // Tray icons by id.
    virtual void add_tray(const std::string& id, const RgbaImage& icon, const std::string& tooltip,
                          const Menu& menu, bool menu_on_left_click) = 0;
    virtual void set_tray_icon(const std::string& id, const RgbaImage& icon) = 0;
    virtual void set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
    virtual void set_tray_menu(const std::string& id, const Menu& menu) = 0;
    virtual void remove_tray(const std::string& id) = 0;

    // Pops `menu` up at the mouse cursor over the window (its native handle when it has one); the
    // choice comes back as `menu_item_chosen` with the window's label.
    virtual void popup_menu(const std::string& window_label, NativeWindowHandle owner,
                            const Menu& menu) = 0;

    // Plug-in work. `notify` does not wait. `message_dialog` and `open_url` may be called from any
    // thread; `message_dialog` blocks until answered.
    virtual ShellStatus notify(const std::string& title, const std::string& body) = 0;
    virtual ShellResult<bool> message_dialog(const MessageDialog& dialog) = 0;
    // `url` has passed the opener's address rule.
    virtual ShellStatus open_url(const std::string& url) = 0;

    // Starts the program's executable again with `args` (the program path not included).
    virtual ShellStatus start_self(const std::vector<std::string>& args) = 0;

    // Called once, on the event-loop thread, before the loop starts: where facts are reported.
    virtual void attach(NativeSink& sink) = 0;
};

}  // namespace ostrelle::platform::shell
