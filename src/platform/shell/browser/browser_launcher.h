// Starting the pages' browser app windows: Debian's Chromium on Linux (`chromium --app=URL`), the
// system's Edge on Windows (`msedge.exe --app=URL`, found through App Paths), each window with a
// profile folder of its own so that it is its own browser process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/shell.h"

namespace ostrelle::platform::shell::browser {

struct BrowserLaunch {
    std::string label;
    std::string url;
    std::filesystem::path profile;  // created when missing
    std::uint32_t width = 800;      // physical pixels
    std::uint32_t height = 600;
    std::optional<PhysicalPosition> position;
};

// One running app window. The window operations act through the native window where the platform
// has one (Windows); elsewhere they answer false and the caller does without.
class BrowserProcess {
public:
    virtual ~BrowserProcess() = default;
    virtual bool running() = 0;
    // Ends the browser process and its window.
    virtual void terminate() = 0;
    // Whether the platform gives the window's native window (Windows): then the operations below
    // work once `find_window` found it, and a hidden window can be shown again. Where not, hiding
    // closes the window and a later show opens a new one.
    virtual bool has_native_window() const = 0;
    // Looks for the process's top-level window titled `marker`; its handle once found, else null.
    virtual NativeWindowHandle find_window(const std::string& marker) = 0;
    virtual bool show(bool visible) = 0;
    virtual bool focus() = 0;
    virtual bool minimize(bool minimized) = 0;
    virtual bool set_position(PhysicalPosition position) = 0;
    virtual bool set_topmost(bool on_top) = 0;
    virtual bool set_title(const std::string& title) = 0;
    virtual bool start_dragging() = 0;
};

class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    virtual ShellResult<std::unique_ptr<BrowserProcess>> launch(const BrowserLaunch& launch) = 0;
};

// The system's browser for this build.
std::shared_ptr<BrowserLauncher> make_system_browser_launcher();

}  // namespace ostrelle::platform::shell::browser
