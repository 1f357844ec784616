// The boundary between the shell core and the loopback server that carries the pages' calls and
// events. The server knows windows only by the label it resolved from the connection's token; the
// core never sees tokens, sockets or HTTP.
//
// Wire form, one JSON text per WebSocket message:
//   page -> program  {"id": <number>, "cmd": <text>, "args": <object>}
//   program -> page  {"id": <number>, "ok": <value>}  or  {"id": <number>, "err": <value>}
//                    {"event": <text>, "payload": <value>}
// Shell services travel as commands whose names start with "shell:" (for example
// "shell:window.hide", "shell:app.version"); the core answers them itself after the window's
// permission check, like the program's own commands.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/shell/shell.h"

namespace ostrelle::platform::shell {

// Completes one call exactly once, from any thread.
using ReplyFn = std::function<void(bool ok, base::Json value)>;
// Sends one event to a connected page; false when the connection is gone.
using EventSendFn = std::function<bool(std::string_view event, const base::Json& payload)>;

// Events sent every 50 ms and stale at once: never kept for a page that is not connected, and the
// first dropped for a page that does not keep up.
inline bool is_transient_event(std::string_view event) {
    return event == "audio-level" || event == "noise-metrics";
}

class BridgeCore {
public:
    virtual ~BridgeCore() = default;
    virtual void invoke(const std::string& label, const std::string& command, base::Json args,
                        ReplyFn reply) = 0;
    // A page of `label` connected; events queued for it are sent through `send` first.
    virtual void connected(const std::string& label, EventSendFn send) = 0;
    virtual void disconnected(const std::string& label) = 0;
};

// The shell services the pages call, with their arguments and replies. Each is granted per window
// (see the application context's permissions); a refused one fails with
// "Command <name> not allowed by ACL".
namespace service {
inline constexpr std::string_view kWindowLabel = "shell:window.label";            // -> text
inline constexpr std::string_view kWindowShow = "shell:window.show";              // -> null
inline constexpr std::string_view kWindowHide = "shell:window.hide";              // -> null
inline constexpr std::string_view kWindowMinimize = "shell:window.minimize";      // -> null
inline constexpr std::string_view kWindowUnminimize = "shell:window.unminimize";  // -> null
inline constexpr std::string_view kWindowClose = "shell:window.close";            // -> null
inline constexpr std::string_view kWindowSetFocus = "shell:window.set_focus";     // -> null
inline constexpr std::string_view kWindowSetTitle = "shell:window.set_title";     // {title}
inline constexpr std::string_view kWindowSetPosition = "shell:window.set_position";  // {x, y}
inline constexpr std::string_view kWindowIsVisible = "shell:window.is_visible";      // -> bool
inline constexpr std::string_view kWindowIsMinimized = "shell:window.is_minimized";  // -> bool
inline constexpr std::string_view kWindowOuterPosition = "shell:window.outer_position";  // -> {x, y}
inline constexpr std::string_view kWindowStartDragging = "shell:window.start_dragging";  // -> null
inline constexpr std::string_view kAppVersion = "shell:app.version";                     // -> text
inline constexpr std::string_view kAppName = "shell:app.name";                           // -> text
// {url, with?}: opens with the system's handler; `with` is refused (no program is started).
inline constexpr std::string_view kOpenerOpenUrl = "shell:opener.open_url";
// {message, title?, kind: "info"|"warning"|"error", okLabel, cancelLabel} -> the chosen label
inline constexpr std::string_view kDialogMessage = "shell:dialog.message";
// {title, body}
inline constexpr std::string_view kNotificationShow = "shell:notification.show";
}  // namespace service

// Window events reach the window's own page as these events (payloads as listed).
inline constexpr std::string_view kWindowFocusEvent = "shell://window-focus";    // bool
inline constexpr std::string_view kWindowMovedEvent = "shell://window-moved";    // {x, y}
inline constexpr std::string_view kWindowResizedEvent = "shell://window-resized";  // {width, height}

// Completes a call exactly once; copies share the one completion, later attempts do nothing.
class CallReply {
public:
    CallReply() = default;
    explicit CallReply(ReplyFn fn) : state_(std::make_shared<State>(std::move(fn))) {}
    void resolve(base::Json value) const { complete(true, std::move(value)); }
    void reject(base::Json error) const { complete(false, std::move(error)); }
    bool completed() const { return !state_ || state_->done.load(); }

private:
    struct State {
        explicit State(ReplyFn f) : fn(std::move(f)) {}
        ReplyFn fn;
        std::atomic<bool> done{false};
    };
    void complete(bool ok, base::Json value) const {
        if (!state_ || state_->done.exchange(true)) return;
        if (state_->fn) state_->fn(ok, std::move(value));
    }
    std::shared_ptr<State> state_;
};

// One call of a program command as the core hands it to the program's handler.
struct Invocation {
    std::string command;
    base::Json args;             // the page's argument object
    bool bytes_payload = false;  // the call carried raw bytes instead of an object
    std::string label;           // the calling window's label, from its connection
    std::shared_ptr<Window> window;
    AppHandle app;
    CallReply reply;
};

// The program's command handler: true when it took the call (and will complete it), false for a
// name it does not know; the core then rejects the call with "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation)>;

}  // namespace ostrelle::platform::shell
