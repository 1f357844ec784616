// The simulated desktop's windows carry no icons: the resource is "found" at the sizes a default
// Windows reports, and setting it changes nothing.
#include "platform/system_error.h"
#include "window_icons/window_icons.h"

namespace ostrelle::window_icons {

namespace {

constexpr std::uint32_t kResourceTypeNotFound = 1813;  // ERROR_RESOURCE_TYPE_NOT_FOUND

class SimWindowIconPlatform final : public WindowIconPlatform {
public:
    platform::shell::ShellResult<ModuleHandle> module_handle() override { return this; }
    std::int32_t metric_width(IconSize size) override { return size == IconSize::Big ? 32 : 16; }
    std::int32_t metric_height(IconSize size) override { return size == IconSize::Big ? 32 : 16; }
    platform::shell::ShellResult<IconHandle> load_icon(ModuleHandle module, std::uint16_t id, std::int32_t,
                                                       std::int32_t) override {
        if (module != this || id != kAppIconResourceId) {
            return tl::unexpected(platform::describe_system_error(kResourceTypeNotFound).text());
        }
        return this;
    }
    void send_set_icon(platform::shell::NativeWindowHandle, IconSize, IconHandle) override {}
};

}  // namespace

std::shared_ptr<WindowIconPlatform> system_window_icon_platform() { return std::make_shared<SimWindowIconPlatform>(); }

}  // namespace ostrelle::window_icons
