// The Edge launcher with the browser's executable given rather than looked up in App Paths.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/shell/browser/browser_launcher.h"

namespace ostrelle::platform::shell::browser {

std::shared_ptr<BrowserLauncher> make_edge_launcher(const std::filesystem::path& program);

}  // namespace ostrelle::platform::shell::browser
