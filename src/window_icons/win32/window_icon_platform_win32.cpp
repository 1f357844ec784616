/*
 * Implements the icon steps with Win32 calls: it reads the system's icon sizes, loads the icon
 * from the program's own resources and hands it to a window by message.
 */
#include <windows.h>

#include "platform/system_error.h"
#include "window_icons/window_icons.h"

namespace ostrelle::window_icons {

namespace {

// Must be called straight after the failing call, since another API call may overwrite the
// thread's last error.
std::string last_error_text() { return platform::describe_system_error(GetLastError()).text(); }

class Win32WindowIconPlatform final : public WindowIconPlatform {
public:
    platform::shell::ShellResult<ModuleHandle> module_handle() override {
        // Null asks for the executable's own module. No reference is added, so the handle must not
        // be freed.
        HMODULE module = GetModuleHandleW(nullptr);
        if (module == nullptr) return tl::unexpected(last_error_text());
        return static_cast<ModuleHandle>(module);
    }
    std::int32_t metric_width(IconSize size) override {
        // GetSystemMetrics returns 0 on failure; icon_size replaces that with a fixed size.
        return GetSystemMetrics(size == IconSize::Big ? SM_CXICON : SM_CXSMICON);
    }
    std::int32_t metric_height(IconSize size) override {
        return GetSystemMetrics(size == IconSize::Big ? SM_CYICON : SM_CYSMICON);
    }
    platform::shell::ShellResult<IconHandle> load_icon(ModuleHandle module, std::uint16_t id, std::int32_t width,
                                                       std::int32_t height) override {
        // Shared: the system owns the icon and frees it with the module.
        HANDLE icon = LoadImageW(static_cast<HMODULE>(module), MAKEINTRESOURCEW(id), IMAGE_ICON, width, height,
                                 LR_SHARED);
        if (icon == nullptr) return tl::unexpected(last_error_text());
        return static_cast<IconHandle>(icon);
    }
    void send_set_icon(platform::shell::NativeWindowHandle window, IconSize size, IconHandle icon) override {
        // SendMessageW returns only after the window has processed the message, so a window of
        // another thread makes the caller wait for that thread. The previous icon's handle, which
        // the call returns, is ignored.
        SendMessageW(static_cast<HWND>(window), WM_SETICON, size == IconSize::Big ? ICON_BIG : ICON_SMALL,
                     reinterpret_cast<LPARAM>(icon));
    }
};

}  // namespace

std::shared_ptr<WindowIconPlatform> system_window_icon_platform() { return std::make_shared<Win32WindowIconPlatform>(); }

}  // namespace ostrelle::window_icons
