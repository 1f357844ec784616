// The pages' server: HTTP and WebSocket on 127.0.0.1 at a port the system picks, on one I/O
// thread. It serves the page set and carries each window's calls and events over one WebSocket at
// "/bridge?ow=TOKEN". Every request must name this server exactly in Host (and, for the upgrade,
// in Origin), so a page of another site or a rebinding name cannot reach it; no CORS headers are
// ever sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/pages/page_set.h"
#include "base/error.h"
#include "platform/shell/bridge.h"

namespace ostrelle::platform::shell::server {

inline constexpr std::size_t kMaxBridgeMessage = 16u * 1024 * 1024;
// What a page that stops reading may leave queued: past it its level events are dropped, and then
// the connection ends as lost.
inline constexpr std::size_t kMaxOutbox = 4u * 1024 * 1024;
// HTTP connections kept at once; a new one closes the oldest that waits for a request.
inline constexpr std::size_t kMaxHttpConnections = 32;

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// Further routes (the test control's): asked first for every request that passed the Host check;
// no answer means the page set answers. Runs on the I/O thread, so it must not wait for it.
using ExtraRoutes = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct ServerOptions {
    const app::pages::PageSet* pages = nullptr;
    BridgeCore* core = nullptr;
    std::size_t max_message = kMaxBridgeMessage;
    ExtraRoutes extra_routes;
    std::size_t max_outbox = kMaxOutbox;
};

class LoopbackServer {
public:
    // Binds and starts the I/O thread. `pages` and `core` must outlive the server.
    static base::Result<std::unique_ptr<LoopbackServer>> start(ServerOptions options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string origin() const;

    // A fresh token for the window; its page address carries it in the fragment.
    std::string register_window(const std::string& label);
    void unregister_window(const std::string& label);
    // "http://127.0.0.1:PORT/<page>#ow=<token>" for a registered window, else empty.
    std::optional<std::string> page_url(const std::string& label, std::string_view page) const;
    // Whether the window's page holds its bridge connection now.
    bool connected(const std::string& label) const;

    // Closes every connection and ends the I/O thread; later sends report the connection gone.
    void stop();

    class Impl;

private:
    explicit LoopbackServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrelle::platform::shell::server
