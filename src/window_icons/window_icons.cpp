/*
 * Gives a window its big and small icons by asking the platform object for sizes, loading the icon
 * resource at each size and sending it to the window. The window and module handles are obtained
 * first, as both sizes need them. Failures are logged and never reach the caller.
 */
#include "window_icons/window_icons.h"

#include "logging/log.h"

namespace ostrelle::window_icons {

namespace {

void load_and_set(platform::shell::Window& window, WindowIconPlatform& icons, WindowIconPlatform::ModuleHandle module,
                  platform::shell::NativeWindowHandle handle, IconSize size) {
    const auto [width, height] = icon_size(icons, size);
    auto icon = icons.load_icon(module, kAppIconResourceId, width, height);
    if (!icon) {
        LOG_WARN(kLogTarget,
                 size == IconSize::Big ? "Failed to load big app icon resource" : "Failed to load small app icon resource",
                 logging::field("window", window.label()), logging::field("error", icon.error()));
        // Nothing is sent for this size, so the window keeps whatever icon it had.
        return;
    }
    icons.send_set_icon(handle, size, *icon);
}

}  // namespace

std::pair<std::int32_t, std::int32_t> icon_size(WindowIconPlatform& icons, IconSize size) {
    const std::int32_t fallback = size == IconSize::Big ? 32 : 16;
    const std::int32_t width = icons.metric_width(size);
    const std::int32_t height = icons.metric_height(size);
    // Width and height fall back separately: big metrics of 0 and 40 give 32 by 40.
    return {width > 0 ? width : fallback, height > 0 ? height : fallback};
}

void set_window_icons(platform::shell::Window& window, WindowIconPlatform& icons) {
    auto handle = window.native_handle();
    if (!handle) {
        LOG_WARN(kLogTarget, "Failed to get window handle for app icon", logging::field("window", window.label()),
                 logging::field("error", handle.error()));
        return;
    }
    auto module = icons.module_handle();
    if (!module) {
        LOG_WARN(kLogTarget, "Failed to get module handle for app icon", logging::field("window", window.label()),
                 logging::field("error", module.error()));
        return;
    }
    // A failed big icon does not stop the small one.
    load_and_set(window, icons, *module, *handle, IconSize::Big);
    load_and_set(window, icons, *module, *handle, IconSize::Small);
}

void set_window_icons(platform::shell::Window& window) {
    // Created on the first call and reused by later ones; C++ makes this initialisation happen
    // once even when threads race to it.
    static const std::shared_ptr<WindowIconPlatform> icons = system_window_icon_platform();
    set_window_icons(window, *icons);
}

}  // namespace ostrelle::window_icons
