// Test control of the program on the simulated machine (Linux only; never built for Windows):
// `--test-control=FILE` writes FILE (mode 0600) with the server's port, a control token and the
// windows' page addresses, and the server answers `/__control/...` (bearer token) to drive the
// simulated desktop and read what the program showed, and `/__desktop?token=...`, a page that
// shows the same to a person or a screenshot.
//
// Under test control the windows' page addresses are recorded (in FILE and at `/__control/windows`)
// for a test to open in its own browser; a browser starts only when the program is given one.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/server/loopback_server.h"
#include "platform/shell/shell.h"

namespace ostrelle::platform::shell::sim {
class SimDesktop;
}

namespace ostrelle::platform::shell::test_control {

// What the control drives. Every call runs on the server's I/O thread and must not wait for the
// event loop. A failure is an error text for the test.
class TestControlTarget {
public:
    virtual ~TestControlTarget() = default;
    // kind: "click" or "double_click"; button: "left", "right" or "middle".
    virtual ShellStatus click_tray(const std::string& tray_id, const std::string& kind, const std::string& button) = 0;
    virtual ShellStatus choose_tray_menu_item(const std::string& tray_id, const std::string& item_id) = 0;
    // An item of the menu last popped up over a window.
    virtual ShellStatus choose_popup_item(const std::string& item_id) = 0;
    // The person presses the window's close button.
    virtual ShellStatus request_close(const std::string& label) = 0;
    // The next message dialogs' answers (true: OK/Yes), in order.
    virtual ShellStatus queue_dialog_answer(bool answer) = 0;
    // A recording application opens (or closes) the virtual microphone.
    virtual ShellStatus start_recording_application() = 0;
    virtual ShellStatus stop_recording_application() = 0;
    // The virtual microphone's driver appears or goes, as an installer would leave it.
    virtual ShellStatus install_driver() = 0;
    virtual ShellStatus remove_driver() = 0;
    // What the program showed: [{title, body}], [{title, message, kind, buttons}], and the models
    // (trays with their menus, windows, whatever the program adds).
    virtual base::Json notifications() = 0;
    virtual base::Json dialogs() = 0;
    virtual base::Json models() = 0;
};

// The simulated desktop's part of the target; what only the program can do (the recording
// application, the driver, its own models) comes as functions, and is refused while missing.
struct ProgramHooks {
    std::function<ShellStatus()> start_recording_application;
    std::function<ShellStatus()> stop_recording_application;
    std::function<ShellStatus()> install_driver;
    std::function<ShellStatus()> remove_driver;
    std::function<base::Json()> models;
};
std::unique_ptr<TestControlTarget> make_sim_desktop_target(sim::SimDesktop& desktop, ProgramHooks hooks);

class TestControl {
public:
    // Makes the control token; nothing is written until `publish`.
    TestControl(std::filesystem::path file, TestControlTarget& target);

    const std::string& token() const { return token_; }
    // The server's further routes: `/__control/...` and `/__desktop`.
    server::ExtraRoutes routes();
    // A launcher that records each window's page address (and keeps FILE current); the window
    // then opens in `browser` when given (a person watching), else it counts as running until the
    // program ends it.
    std::shared_ptr<browser::BrowserLauncher> launcher(std::shared_ptr<browser::BrowserLauncher> browser = nullptr);
    // Writes FILE for the server at `port`; again whenever a window's address changes.
    base::Status publish(std::uint16_t port);

    // The answer to one request (what `routes()` calls); public for tests.
    std::optional<server::HttpResponse> answer(const server::HttpRequest& request);

private:
    class RecordingLauncher;
    base::Status write_file_locked();
    base::Json windows_locked() const;
    server::HttpResponse control(const std::string& path, const server::HttpRequest& request);
    server::HttpResponse desktop_page();

    std::filesystem::path file_;
    TestControlTarget& target_;
    std::string token_;
    mutable std::mutex mutex_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::string> window_urls_;
};

}  // namespace ostrelle::platform::shell::test_control
