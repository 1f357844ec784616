// The pages' windows as browser app windows, and the bridge between the loopback server and the
// shell core. Opening a window registers its token with the server and starts a browser on the
// page's address; the page's own facts (focus, moves, size), which a browser tells only the page,
// come back as calls and go to the core's native sink; a page whose connection stays gone for
// 2 s counts as a closed window.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/shell/bridge.h"
#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/native.h"
#include "platform/thread.h"

namespace ostrelle::platform::shell::server {
class LoopbackServer;
}

namespace ostrelle::platform::shell::browser {

// Calls a page makes to tell the program what its browser window did (answered here, never by the
// core's services). Arguments in physical pixels.
namespace page_fact {
inline constexpr std::string_view kFocusChanged = "shell:window.focus_changed";  // {focused}
inline constexpr std::string_view kMoved = "shell:window.moved";                 // {x, y}
inline constexpr std::string_view kResized = "shell:window.resized";             // {width, height}
}  // namespace page_fact

// Sets the page's document title (the browser's window title follows it).
inline constexpr std::string_view kWindowTitleEvent = "shell://window-title";

// How long a page may be away before its window counts as closed.
inline constexpr auto kGoneAfter = std::chrono::seconds(2);

struct FrontEndOptions {
    std::shared_ptr<BrowserLauncher> launcher;
    // Each window's browser profile lives in <profile_root>/<label>.
    std::filesystem::path profile_root;
    // Where desktop facts go (the core's sink, once the desktop is attached).
    std::function<NativeSink*()> sink;
    base::Clock* clock = &base::steady_clock();
};

class BrowserFrontEnd final : public NativeWindows, public BridgeCore {
public:
    explicit BrowserFrontEnd(FrontEndOptions options);
    ~BrowserFrontEnd() override;

    // Wiring, before the loop runs: the server whose tokens and addresses the windows use, and
    // the core that answers the pages' calls.
    void attach(server::LoopbackServer& server, BridgeCore& core);
    // Starts the thread that watches for pages gone and native windows found; `stop` ends it and
    // closes every browser window.
    base::Status start_watching();
    void stop();

    // One pass of the watch: reports pages gone for kGoneAfter by `now`, looks for native windows
    // not yet found. The watch thread runs it; tests call it directly.
    void tick(base::TimePoint now);

    // NativeWindows (event-loop thread).
    void open(const std::string& label, const std::string& page, const WindowConfig& config) override;
    void show(const std::string& label) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void minimize(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void set_title(const std::string& label, const std::string& title) override;
    void set_position(const std::string& label, PhysicalPosition position) override;
    void set_always_on_top(const std::string& label, bool on_top) override;
    void start_dragging(const std::string& label) override;
    void close(const std::string& label) override;

    // BridgeCore (the server's I/O thread).
    void invoke(const std::string& label, const std::string& command, base::Json args, ReplyFn reply) override;
    void connected(const std::string& label, EventSendFn send) override;
    void disconnected(const std::string& label) override;

private:
    struct Window {
        WindowConfig config;
        std::string title;
        std::string marker;  // the one-time title by which the native window is found
        std::unique_ptr<BrowserProcess> process;
        EventSendFn send;
        std::optional<base::TimePoint> gone_since;
        NativeWindowHandle handle = nullptr;
        bool ever_connected = false;
    };

    void launch_locked(const std::string& label, Window& window);
    void end_locked(const std::string& label, Window& window);
    NativeSink* sink() const { return options_.sink ? options_.sink() : nullptr; }

    FrontEndOptions options_;
    server::LoopbackServer* server_ = nullptr;
    BridgeCore* core_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Window> windows_;
    platform::JoinHandle watch_;
};

}  // namespace ostrelle::platform::shell::browser
