#include <windows.h>

#include "platform/system_error.h"
#include "widget/widget.h"

namespace ostrelle::widget {

namespace {

class Win32TopmostRestorer final : public TopmostRestorer {
public:
    platform::shell::ShellStatus restore_topmost(platform::shell::NativeWindowHandle window) override {
        // Asynchronous: the widget's window belongs to another thread (or process), which must not
        // be waited for.
        const UINT flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS;
        if (!SetWindowPos(static_cast<HWND>(window), HWND_TOPMOST, 0, 0, 0, 0, flags)) {
            return tl::unexpected(platform::describe_system_error(GetLastError()).text());
        }
        return {};
    }
};

}  // namespace

std::shared_ptr<TopmostRestorer> system_topmost_restorer() { return std::make_shared<Win32TopmostRestorer>(); }

}  // namespace ostrelle::widget
