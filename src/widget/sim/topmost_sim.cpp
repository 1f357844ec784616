// The simulated desktop keeps an always-on-top window above the others by itself.
#include "widget/widget.h"

namespace ostrelle::widget {

namespace {

class SimTopmostRestorer final : public TopmostRestorer {
public:
    platform::shell::ShellStatus restore_topmost(platform::shell::NativeWindowHandle window) override {
        if (window == nullptr) return tl::unexpected(std::string("invalid window handle"));
        return {};
    }
};

}  // namespace

std::shared_ptr<TopmostRestorer> system_topmost_restorer() { return std::make_shared<SimTopmostRestorer>(); }

}  // namespace ostrelle::widget
