// The big and small icons of the program's own windows, loaded from the executable's icon group.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/shell/shell.h"

namespace ostrelle::window_icons {

inline constexpr std::string_view kLogTarget = "ostrelle::window_icons";
inline constexpr std::uint16_t kAppIconResourceId = 32512;

enum class IconSize { Big, Small };

// What setting a window's icons needs of the system; errors are the system's texts.
class WindowIconPlatform {
public:
    using IconHandle = void*;
    using ModuleHandle = void*;
    virtual ~WindowIconPlatform() = default;
    virtual platform::shell::ShellResult<ModuleHandle> module_handle() = 0;
    // The metric for the size (SM_CXICON/SM_CYICON or SM_CXSMICON/SM_CYSMICON), as reported.
    virtual std::int32_t metric_width(IconSize size) = 0;
    virtual std::int32_t metric_height(IconSize size) = 0;
    // A shared icon of the group `id`: the system owns it and it is never freed.
    virtual platform::shell::ShellResult<IconHandle> load_icon(ModuleHandle module, std::uint16_t id,
                                                               std::int32_t width, std::int32_t height) = 0;
    // WM_SETICON with ICON_BIG or ICON_SMALL.
    virtual void send_set_icon(platform::shell::NativeWindowHandle window, IconSize size, IconHandle icon) = 0;
};

// This build's implementation (win32: the executable's resources; simulated machine: a recorder
// of what was asked, since its windows have no icons).
std::shared_ptr<WindowIconPlatform> system_window_icon_platform();

// The icon size for a metric pair: 32 (big) or 16 (small) where the metric is 0 or less.
std::pair<std::int32_t, std::int32_t> icon_size(WindowIconPlatform& icons, IconSize size);

// Each failure is one warning; nothing is returned.
void set_window_icons(platform::shell::Window& window, WindowIconPlatform& icons);
void set_window_icons(platform::shell::Window& window);

}  // namespace ostrelle::window_icons
