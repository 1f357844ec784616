// The models behind `Window` and `Tray`: changed at once under their own lock by any thread; the
// native side follows on the event-loop thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/native.h"
#include "platform/shell/shell.h"

namespace ostrelle::platform::shell {

class ShellCore;

class CoreWindow final : public Window, public std::enable_shared_from_this<CoreWindow> {
public:
    CoreWindow(std::weak_ptr<ShellCore> core, WindowConfig config);

    const std::string& label() const override { return label_; }
    ShellStatus show() override;
    ShellStatus hide() override;
    ShellStatus set_focus() override;
    ShellStatus unminimize() override;
    ShellResult<bool> is_visible() const override;
    ShellResult<bool> is_minimized() const override;
    ShellStatus set_title(std::string_view title) override;
    ShellResult<PhysicalPosition> outer_position() const override;
    ShellStatus set_position(PhysicalPosition position) override;
    ShellResult<std::optional<MonitorInfo>> current_monitor() const override;
    ShellResult<NativeWindowHandle> native_handle() const override;
    ShellStatus popup_menu(const Menu& menu) override;
    ShellStatus emit(std::string_view event, const base::Json& payload) override;

    // Operations the pages' shell services add.
    ShellStatus minimize();
    ShellStatus start_dragging();
    // Raises a close request through the window-event handler.
    void request_close();
    // Closes the window for good: it leaves the app's windows and its native window closes.
    void destroy();

    // Facts from the native side.
    void note_focused(bool focused);
    void note_position(PhysicalPosition position);
    void note_minimized(bool minimized);
    void note_native_gone();
    void note_handle(NativeWindowHandle handle);

    bool focused() const;
    std::string title() const;

private:
    ShellResult<std::shared_ptr<ShellCore>> live_core() const;
    void post_sync(const std::shared_ptr<ShellCore>& core);
    void sync_native(ShellCore& core);  // on the loop thread

    std::weak_ptr<ShellCore> core_;
    const std::string label_;
    mutable std::mutex mutex_;
    WindowConfig config_;
    bool visible_ = false;
    bool minimized_ = false;
    bool focused_ = false;
    bool destroyed_ = false;
    NativeWindowHandle handle_ = nullptr;
    // What the native side was told; only the loop thread touches these.
    bool native_open_ = false;
    bool native_shown_ = false;
};

class CoreTray final : public Tray {
public:
    CoreTray(std::weak_ptr<ShellCore> core, TrayConfig config);

    const std::string& id() const override { return id_; }
    ShellStatus set_icon(const RgbaImage& icon) override;
    ShellStatus set_tooltip(std::string_view tooltip) override;
    ShellStatus set_menu(const Menu& menu) override;

    void add_native();
    std::function<void(const MenuEvent&)> menu_handler() const;
    std::function<void(const TrayEvent&)> tray_handler() const;
    std::string tooltip() const;
    Menu menu() const;

private:
    ShellResult<std::shared_ptr<ShellCore>> live_core() const;

    std::weak_ptr<ShellCore> core_;
    const std::string id_;
    mutable std::mutex mutex_;
    TrayConfig config_;
};

}  // namespace ostrelle::platform::shell
