/*
 * Keeps the program's view of its windows and trays and passes changes on to the native side. A
 * setter locks the weak pointer to the core, stores new state under mutex_, and posts a function
 * that makes the native call, so success means accepted, not yet done. Visibility takes a longer
 * way: sync_native() compares the wanted state with what is open and shown. In the other direction
 * the note_ methods write what happened to the native window into the same fields.
 */
#include "platform/shell/core_models.h"

#include "platform/shell/shell_core.h"

namespace ostrelle::platform::shell {
namespace {
const std::string kShellGone = "The shell has ended";

WindowEvent window_event(WindowEvent::Kind kind) {
    WindowEvent event;
    event.kind = kind;
    return event;
}
}  // namespace

// label_ is copied before config is moved from. Members initialise in order of declaration, so
// label_ has to stay declared ahead of config_.
CoreWindow::CoreWindow(std::weak_ptr<ShellCore> core, WindowConfig config)
    : core_(std::move(core)), label_(config.label), config_(std::move(config)) {}

// The returned pointer keeps the core alive while the caller works. destroyed_ may still change
// once the lock is released; sync_native() covers that by testing it before visible_.
ShellResult<std::shared_ptr<ShellCore>> CoreWindow::live_core() const {
    auto core = core_.lock();
    if (!core) return tl::unexpected(kShellGone);
    std::lock_guard lock(mutex_);
    if (destroyed_) return tl::unexpected("window `" + label_ + "` was closed");
    return core;
}

void CoreWindow::post_sync(const std::shared_ptr<ShellCore>& core) {
    // The strong self keeps the window alive until the function has run, even after
    // forget_window(). The core is held weakly, so a waiting function does not prolong its life.
    // shared_from_this() needs the window to be owned by a shared_ptr.
    core->post_native([self = shared_from_this(), weak = core_] {
        if (auto live = weak.lock()) self->sync_native(*live);
    });
}

// Works from the state at the time it runs, not when it was posted. If show() and hide() both come
// before the first sync, that sync finds visible false and nothing open, and no window is opened.
// Repeated syncs without a change do nothing.
void CoreWindow::sync_native(ShellCore& core) {
    auto* windows = core.native_windows();
    if (!windows) return;
    bool visible = false;
    bool destroyed = false;
    WindowConfig config;
    {
        // Copies the state so that the native calls below run without mutex_; a note_ method
        // called from inside one of them would otherwise block on it.
        std::lock_guard lock(mutex_);
        visible = visible_;
        destroyed = destroyed_;
        config = config_;
    }
    if (destroyed) {
        if (native_open_) windows->close(label_);
        native_open_ = native_shown_ = false;
        return;
    }
    if (visible && !native_open_) {
        // The declared config may say hidden, as for a window first shown later, but this branch
        // runs only when it should be seen.
        config.visible = true;
        windows->open(label_, config.page, config);
        native_open_ = native_shown_ = true;
    } else if (visible && !native_shown_) {
        windows->show(label_);
        native_shown_ = true;
    } else if (!visible && native_shown_) {
        windows->hide(label_);
        native_shown_ = false;
    }
}

ShellStatus CoreWindow::show() {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    bool was_visible = false;
    {
        std::lock_guard lock(mutex_);
        was_visible = visible_;
        visible_ = true;
    }
    post_sync(*core);
    // Sent only on a change from hidden to visible, and outside the lock, so a handler may call
    // back into this window. The native window may not be open yet.
    if (!was_visible) (*core)->deliver_window_event(label_, window_event(WindowEvent::Kind::Shown));
    return {};
}

ShellStatus CoreWindow::hide() {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    bool was_visible = false;
    {
        std::lock_guard lock(mutex_);
        was_visible = visible_;
        visible_ = false;
    }
    post_sync(*core);
    if (was_visible) (*core)->deliver_window_event(label_, window_event(WindowEvent::Kind::Hidden));
    return {};
}

ShellStatus CoreWindow::set_focus() {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    (*core)->post_native([weak = core_, label = label_] {
        // The core or its native windows may be gone by the time this runs; the request is then
        // dropped.
        auto live = weak.lock();
        if (live && live->native_windows()) live->native_windows()->focus(label);
    });
    return {};
}

ShellStatus CoreWindow::minimize() {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        // Recorded at once, so is_minimized() says true before the native window has followed;
        // note_minimized() later overwrites it with what was reported.
        minimized_ = true;
    }
    (*core)->post_native([weak = core_, label = label_] {
        auto live = weak.lock();
        if (live && live->native_windows()) live->native_windows()->minimize(label);
    });
    return {};
}

ShellStatus CoreWindow::unminimize() {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        minimized_ = false;
    }
    (*core)->post_native([weak = core_, label = label_] {
        auto live = weak.lock();
        if (live && live->native_windows()) live->native_windows()->unminimize(label);
    });
    return {};
}

ShellStatus CoreWindow::start_dragging() {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    (*core)->post_native([weak = core_, label = label_] {
        auto live = weak.lock();
        if (live && live->native_windows()) live->native_windows()->start_dragging(label);
    });
    return {};
}

// Gives the wanted state, which can run ahead of the native window, and still answers after the
// core has ended.
ShellResult<bool> CoreWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

ShellResult<bool> CoreWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}

bool CoreWindow::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

std::string CoreWindow::title() const {
    std::lock_guard lock(mutex_);
    return config_.title;
}

ShellStatus CoreWindow::set_title(std::string_view title) {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        // Kept in config_ as well, so a native window opened later starts with this title.
        config_.title = std::string(title);
    }
    (*core)->post_native([weak = core_, label = label_, title = std::string(title)] {
        auto live = weak.lock();
        if (live && live->native_windows()) live->native_windows()->set_title(label, title);
    });
    return {};
}

ShellResult<PhysicalPosition> CoreWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    // An unknown position comes back as a default PhysicalPosition, not as an error;
    // current_monitor() does tell the two apart.
    return config_.position.value_or(PhysicalPosition{});
}

ShellStatus CoreWindow::set_position(PhysicalPosition position) {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        config_.position = position;
    }
    (*core)->post_native([weak = core_, label = label_, position] {
        auto live = weak.lock();
        if (live && live->native_windows()) live->native_windows()->set_position(label, position);
    });
    return {};
}

ShellResult<std::optional<MonitorInfo>> CoreWindow::current_monitor() const {
    auto core = core_.lock();
    if (!core) return tl::unexpected(kShellGone);
    std::optional<PhysicalPosition> position;
    {
        std::lock_guard lock(mutex_);
        position = config_.position;
    }
    if (!position) return std::optional<MonitorInfo>{};  // placed by the system: not known here
    return core->monitor_at(*position);
}

ShellResult<NativeWindowHandle> CoreWindow::native_handle() const {
    std::lock_guard lock(mutex_);
    if (!handle_) return tl::unexpected("window `" + label_ + "` has no native window");
    return handle_;
}

ShellStatus CoreWindow::popup_menu(const Menu& menu) {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    NativeWindowHandle owner = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The owner is the handle at the time of the call, and null when no native window has been
        // noted.
        owner = handle_;
    }
    (*core)->post_native([weak = core_, label = label_, owner, menu] {
        if (auto live = weak.lock()) live->desktop().popup_menu(label, owner, menu);
    });
    return {};
}

ShellStatus CoreWindow::emit(std::string_view event, const base::Json& payload) {
    auto core = core_.lock();
    if (!core) return tl::unexpected(kShellGone);
    return core->emit_to(label_, event, payload);
}

// Only tells the core that closing was asked for. The window stays as it is until something calls
// hide() or destroy().
void CoreWindow::request_close() {
    if (auto core = core_.lock()) core->deliver_window_event(label_, window_event(WindowEvent::Kind::CloseRequested));
}

void CoreWindow::destroy() {
    auto core = core_.lock();
    {
        std::lock_guard lock(mutex_);
        // A second call ends here, so the window is forgotten and its native side closed just
        // once.
        if (destroyed_) return;
        destroyed_ = true;
        visible_ = false;
    }
    if (!core) return;
    core->forget_window(label_);
    // The sync finds destroyed set and closes the native window if it is open. No Hidden event is
    // sent on this path.
    post_sync(core);
}

void CoreWindow::note_focused(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
}

void CoreWindow::note_position(PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    config_.position = position;
}

void CoreWindow::note_minimized(bool minimized) {
    std::lock_guard lock(mutex_);
    minimized_ = minimized;
}

// The native window went away by itself. destroyed_ stays unset, so a later show() can open a new
// one.
void CoreWindow::note_native_gone() {
    auto core = core_.lock();
    bool was_visible = false;
    {
        std::lock_guard lock(mutex_);
        was_visible = visible_;
        visible_ = false;
        focused_ = false;
        handle_ = nullptr;
    }
    if (!core) return;
    // The two flags are not guarded by mutex_; sync_native() uses them in posted functions, so
    // they are reset in one too. The next sync of a visible window then opens it afresh.
    core->post_native([self = shared_from_this()] { self->native_open_ = self->native_shown_ = false; });
    if (was_visible) core->deliver_window_event(label_, window_event(WindowEvent::Kind::Hidden));
}

void CoreWindow::note_handle(NativeWindowHandle handle) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // A null handle is stored but not announced, and repeating the same handle sends nothing;
        // only a new, non-null one does.
        changed = handle != nullptr && handle != handle_;
        handle_ = handle;
    }
    if (!changed) return;
    if (auto core = core_.lock()) core->deliver_window_event(label_, window_event(WindowEvent::Kind::HandleChanged));
}

// ---- tray ----

CoreTray::CoreTray(std::weak_ptr<ShellCore> core, TrayConfig config)
    : core_(std::move(core)), id_(config.id), config_(std::move(config)) {}

ShellResult<std::shared_ptr<ShellCore>> CoreTray::live_core() const {
    auto core = core_.lock();
    if (!core) return tl::unexpected(kShellGone);
    return core;
}

void CoreTray::add_native() {
    auto core = core_.lock();
    if (!core) return;
    // Held while the capture copies config_, so a setter on another thread cannot change the icon
    // or menu halfway.
    std::lock_guard lock(mutex_);
    core->post_native([weak = core_, id = id_, icon = config_.icon, tooltip = config_.tooltip,
                       menu = config_.menu, left = config_.menu_on_left_click] {
        if (auto live = weak.lock()) live->desktop().add_tray(id, icon, tooltip, menu, left);
    });
}

ShellStatus CoreTray::set_icon(const RgbaImage& icon) {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        // One copy stays in config_ for a later add_native(), and another travels with the posted
        // function, so the caller's image need not outlive this call.
        config_.icon = icon;
    }
    (*core)->post_native([weak = core_, id = id_, icon] {
        if (auto live = weak.lock()) live->desktop().set_tray_icon(id, icon);
    });
    return {};
}

ShellStatus CoreTray::set_tooltip(std::string_view tooltip) {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        config_.tooltip = std::string(tooltip);
    }
    (*core)->post_native([weak = core_, id = id_, tooltip = std::string(tooltip)] {
        if (auto live = weak.lock()) live->desktop().set_tray_tooltip(id, tooltip);
    });
    return {};
}

ShellStatus CoreTray::set_menu(const Menu& menu) {
    auto core = live_core();
    if (!core) return tl::unexpected(core.error());
    {
        std::lock_guard lock(mutex_);
        config_.menu = menu;
    }
    (*core)->post_native([weak = core_, id = id_, menu] {
        if (auto live = weak.lock()) live->desktop().set_tray_menu(id, menu);
    });
    return {};
}

// Returns a copy so the caller can run the handler without mutex_ held; a handler that calls
// set_menu() would otherwise lock it twice.
std::function<void(const MenuEvent&)> CoreTray::menu_handler() const {
    std::lock_guard lock(mutex_);
    return config_.on_menu_event;
}

std::function<void(const TrayEvent&)> CoreTray::tray_handler() const {
    std::lock_guard lock(mutex_);
    return config_.on_tray_event;
}

std::string CoreTray::tooltip() const {
    std::lock_guard lock(mutex_);
    return config_.tooltip;
}

// The menu last stored here, which the desktop may not have received yet.
Menu CoreTray::menu() const {
    std::lock_guard lock(mutex_);
    return config_.menu;
}

}  // namespace ostrelle::platform::shell
