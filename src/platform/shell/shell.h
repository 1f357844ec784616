// The application shell as the program sees it: the application handle (`App`), its windows,
// tray, menus, state store, event emits, event loop and async runtime, and the plug-ins.
//
// The models behind these interfaces are authoritative and thread-safe: an operation changes the
// model at once and hands the native work to the front end without waiting for it, so a caller
// holding a lock of its own never waits for the event-loop thread. Errors are plain texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"

namespace ostrelle::platform::shell {

using ShellStatus = tl::expected<void, std::string>;
template <class T>
using ShellResult = tl::expected<T, std::string>;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct MonitorInfo {
    std::string name;
    PhysicalPosition position;  // full rectangle, physical pixels
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// 8-bit RGBA rows from the top.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// A plain item when `checked` is empty, a check item otherwise.
struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<bool> checked;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
    std::vector<MenuItem> items;
    friend bool operator==(const Menu&, const Menu&) = default;
};

// The window's native handle (HWND on Windows); opaque to portable code.
using NativeWindowHandle = void*;

struct WindowConfig {
    std::string label;
    std::string page;  // e.g. "widget.html"
    std::string title;
    double inner_width = 800;   // logical pixels
    double inner_height = 600;  // logical pixels
    std::optional<PhysicalPosition> position;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focused = true;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual ShellStatus show() = 0;
    virtual ShellStatus hide() = 0;
    virtual ShellStatus set_focus() = 0;
    virtual ShellStatus unminimize() = 0;
    virtual ShellResult<bool> is_visible() const = 0;
    virtual ShellResult<bool> is_minimized() const = 0;
    virtual ShellStatus set_title(std::string_view title) = 0;
    virtual ShellResult<PhysicalPosition> outer_position() const = 0;
    virtual ShellStatus set_position(PhysicalPosition position) = 0;
    // Empty when the window is on no known monitor.
    virtual ShellResult<std::optional<MonitorInfo>> current_monitor() const = 0;
    // Fails while the native window does not exist (no browser window yet) or where the platform
    // has no handle (the simulated machine answers with its own token).
    virtual ShellResult<NativeWindowHandle> native_handle() const = 0;
    // Pops the menu up over this window at the mouse cursor.
    virtual ShellStatus popup_menu(const Menu& menu) = 0;
    virtual ShellStatus emit(std::string_view event, const base::Json& payload) = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
    std::string tray_id;
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    bool button_released = true;  // for Click
};

struct MenuEvent {
    std::string id;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
    virtual ShellStatus set_icon(const RgbaImage& icon) = 0;
    virtual ShellStatus set_tooltip(std::string_view tooltip) = 0;
    virtual ShellStatus set_menu(const Menu& menu) = 0;
};

struct TrayConfig {
    std::string id;
    RgbaImage icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = false;
    std::function<void(const MenuEvent&)> on_menu_event;
    std::function<void(const TrayEvent&)> on_tray_event;
};

// Run events of the event loop. An exit request carries an optional code and the means to
// prevent it; the exit event says the loop is ending.
class ExitRequest {
public:
    virtual ~ExitRequest() = default;
    virtual std::optional<std::int32_t> code() const = 0;
    virtual void prevent_exit() = 0;
};

struct WindowEvent {
    // Hidden: the window stopped being visible, by a hide or because its native window closed.
    // Shown: it became visible. HandleChanged: a new native window stands behind it (a browser's
    // window is found only after its page connected); never for a window that lost its own.
    enum class Kind { Focused, CloseRequested, Destroyed, Moved, Resized, Hidden, Shown, HandleChanged };
    Kind kind = Kind::Focused;
    bool focused = false;  // for Focused
    PhysicalPosition position;  // for Moved: the outer position
    // For CloseRequested: set to keep the window.
    std::function<void()> prevent_close;
};

// The async runtime: workers for asynchronous work and a separate blocking pool. An exception
// escaping a job is caught; `spawn_blocking`'s future then carries it as an error text.
class AsyncRuntime {
public:
    virtual ~AsyncRuntime() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> job) = 0;
    // Runs `job` on the blocking pool and waits for it; an escaping exception becomes the error.
    virtual ShellStatus run_blocking(std::function<void()> job) = 0;
};

// Plug-ins.
class Notifications {
public:
    virtual ~Notifications() = default;
    virtual ShellStatus show(std::string_view title, std::string_view body) = 0;
};

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
    DialogButtons buttons = DialogButtons::Ok;
    // Custom button labels; empty gives the system's labels for `buttons`.
    std::string ok_label;
    std::string cancel_label;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Blocks until answered; true for Ok/Yes.
    virtual ShellResult<bool> message(const MessageDialog& dialog) = 0;
};

// Opens https addresses and the system's settings URIs with the system's handler; refuses
// every other address.
class Opener {
public:
    virtual ~Opener() = default;
    virtual ShellStatus open_url(std::string_view url) = 0;
};

// The application handle. Cheap to share (`std::shared_ptr<App>`), usable from any thread.
class App {
public:
    virtual ~App() = default;

    // State store: one value per type, registered once, fetched by type from any thread.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }

    // Windows by label.
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
    virtual ShellResult<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
    virtual ShellResult<std::vector<MonitorInfo>> available_monitors() const = 0;

    // Events. Emits only enqueue; a page not connected yet gets them when it connects.
    virtual ShellStatus emit_all(std::string_view event, const base::Json& payload) = 0;
    virtual ShellStatus emit_to(std::string_view label, std::string_view event,
                                const base::Json& payload) = 0;

    // Tray.
    virtual ShellResult<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
    virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) const = 0;

    // Event loop.
    virtual ShellStatus run_on_main_thread(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    // Asks the loop to exit with `code` (the run-event handler may prevent it).
    virtual void exit(std::int32_t code) = 0;
    // Runs the exit handling, then starts the program again with its own arguments.
    virtual void restart() = 0;

    virtual AsyncRuntime& runtime() = 0;

    // Identity and paths.
    virtual std::string package_version() const = 0;
    virtual ShellResult<std::filesystem::path> app_data_dir() const = 0;

    // Plug-ins.
    virtual Notifications& notifications() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;

protected:
    virtual void manage_erased(std::type_index type, std::shared_ptr<void> value) = 0;
    virtual std::shared_ptr<void> state_erased(std::type_index type) const = 0;
};

using AppHandle = std::shared_ptr<App>;

// Run events, delivered on the event-loop thread to the handler given to the loop.
struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    ExitRequest* exit_request = nullptr;  // for ExitRequested
};
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// The program's handlers, registered before the loop runs.
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;
using SetupFn = std::function<ShellStatus(App&)>;
// A second launch of the program: its arguments (program path first) and working directory.
using SecondaryLaunchHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

}  // namespace ostrelle::platform::shell
