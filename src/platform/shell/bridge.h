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

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrelle::platform::shell {

// Completes one call exactly once, from any thread.
using ReplyFn = std::function<void(bool ok, base::Json value)>;
// Sends one event to a connected page; false when the connection is gone.
using EventSendFn = std::function<bool(std::string_view event, const base::Json& payload)>;

class BridgeCore {
public:
    virtual ~BridgeCore() = default;
    virtual void invoke(const std::string& label, const std::string& command, base::Json args,
                        ReplyFn reply) = 0;
    // A page of `label` connected; events queued for it are sent through `send` first.
    virtual void connected(const std::string& label, EventSendFn send) = 0;
    virtual void disconnected(const std::string& label) = 0;
};

}  // namespace ostrelle::platform::shell
