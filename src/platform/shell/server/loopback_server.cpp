/*
 * Serves the program's pages over HTTP on a loopback port and keeps one WebSocket per window for
 * calls, replies and events. A single I/O thread accepts the connections and runs their handlers,
 * so connection state needs no lock; other threads post work to it through a gate, and the window
 * map has a lock of its own. An HTTP connection answers requests in turn until one asks for an
 * upgrade, which hands its socket to a bridge session once host, path, origin and window token
 * match. The port is bound before the thread starts; stopping ends the bridges, then joins the
 * thread.
 */
#include "platform/shell/server/loopback_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/log_sink.h"
#include "platform/shell/server/page_path.h"
#include "platform/shell/server/transport_module.h"
#include "platform/shell/server/window_tokens.h"
#include "platform/shell/server/wire.h"
#include "platform/thread.h"

namespace ostrelle::platform::shell::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "ostrelle::shell::server";
constexpr std::size_t kMaxRequestBody = 1024 * 1024;
constexpr auto kHttpIdle = std::chrono::seconds(60);
// After a failed accept (file descriptors exhausted, say) the next try waits, doubling up to a second.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryLast = std::chrono::seconds(1);
// How long a stop waits for the pages' connections to report their end.
constexpr auto kStopWait = std::chrono::seconds(5);

using Request = http::request<http::string_body>;

// Both conversions borrow the characters, so the result is valid only as long as the source text.
std::string_view sv(beast::string_view text) { return {text.data(), text.size()}; }
beast::string_view bsv(std::string_view text) { return {text.data(), text.size()}; }
using Response = http::response<http::string_body>;

// Lets other threads hand work to the I/O thread while it exists, and only then.
struct Gate {
    std::mutex mutex;
    // Set once the server is bound and null again after `close()`. The gate is shared with
    // callbacks that may outlive the server, and this pointer tells them whether there is still
    // anything to post to.
    net::io_context* io = nullptr;

    template <class F>
    bool post(F&& work) {
        // The lock is held across the post, so `close()` cannot return while a post is still using
        // the I/O context. True means the work was queued, not that it has run.
        std::lock_guard lock(mutex);
        if (io == nullptr) return false;
        net::post(*io, std::forward<F>(work));
        return true;
    }
    void close() {
        std::lock_guard lock(mutex);
        io = nullptr;
    }
};

Response text_response(const Request& request, http::status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8") {
    Response response{status, request.version()};
    response.set(http::field::content_type, bsv(content_type));
    // `no-store` keeps the browser from reusing an earlier copy, and `nosniff` makes it go by the
    // content type given here.
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Has to follow the body, because it derives the Content-Length from it.
    response.prepare_payload();
    return response;
}

// The value of `name` in the target's query, when it is there.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
    // For "/bridge?x=1&ow=abc" and "ow", the loop skips "x=1" and returns "abc". The first match
    // wins, a pair without '=' is passed over, and nothing is percent-decoded. The result points
    // into `target`.
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Without a '?' `find` gives `npos`, and `substr` then returns the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

class BridgeSession;
class HttpSession;

// The server's state. Connections, accepting and closing belong to the I/O thread, while the stop
// flag and the window map are shared under their mutexes. Sessions and handlers hold plain
// references to this object, so it must outlive the I/O thread.
class LoopbackServer::Impl {
public:
    explicit Impl(ServerOptions options)
        : options_(std::move(options)), acceptor_(io_), accept_retry_(io_), stop_deadline_(io_) {}

    base::Status bind() {
        beast::error_code ec;
        // Port 0 lets the system choose a free port, so the real number is known only after
        // binding. The IPv4 loopback address keeps the listener unreachable from other machines.
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return base::fail(fmt::format("Failed to start the page server: {}", ec.message()));
        port_ = acceptor_.local_endpoint().port();
        host_ = fmt::format("127.0.0.1:{}", port_);
        origin_ = fmt::format("http://{}", host_);
        gate_->io = &io_;
        return {};
    }

    base::Status run_thread() {
        // Queued before the thread starts, since `io_.run()` returns at once when it has no work.
        accept();
        // stop() joins before the server goes, so the thread may hold it by reference.
        auto thread = platform::spawn_thread("shell-server", [this] { run(); });
        if (!thread) return base::fail(thread.error().error().context("failed to spawn the page server thread"));
        thread_ = std::move(*thread);
        return {};
    }

    void stop() {
        {
            std::lock_guard lock(stop_mutex_);
            // Later calls return here, so the destructor may follow an explicit stop.
            if (stopped_) return;
            stopped_ = true;
        }
        // The order matters: once the gate is closed nothing can be posted, so the shutdown goes
        // in first. Replies and events arriving afterwards are refused by the gate.
        gate_->post([this] { close_all(); });
        gate_->close();
        if (thread_.joinable()) (void)thread_.join();
    }

    std::uint16_t port() const { return port_; }
    const std::string& origin() const { return origin_; }
    WindowTokens& tokens() { return tokens_; }
    const WindowTokens& tokens() const { return tokens_; }
    bool connected(const std::string& label) const;

    // Called on the I/O thread.
    void handle_request(tcp::socket& socket, Request request, std::function<void(Response)> respond);
    void upgrade(tcp::socket socket, Request request);
    void release(const std::string& label, const BridgeSession* session);

    ServerOptions options_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

private:
    void accept();
    void retry_accept();
    void keep_http(const std::shared_ptr<HttpSession>& session);
    void run() {
        // An exception leaves `io_.run()` but does not stop the context, so running it again goes
        // on with the remaining handlers. A normal return means the context was stopped or ran out
        // of work, and ends the thread.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& error) {
                PLATFORM_LOG_ERROR(kLogTarget, "Page server handler failed",
                                   platform::log_field("error", error.what()));
            }
        }
    }
    void close_all();
    Response serve_page(const Request& request);

    net::io_context io_{1};
    tcp::acceptor acceptor_;
    net::steady_timer accept_retry_;
    net::steady_timer stop_deadline_;
    // Failures in a row; it sets the retry delay and goes back to zero with the next accepted
    // connection.
    std::size_t accept_failures_ = 0;
    bool closing_ = false;  // I/O thread only
    // HTTP connections in the order they came, on the I/O thread only.
    std::list<std::weak_ptr<HttpSession>> http_sessions_;
    std::uint16_t port_ = 0;
    std::string host_;
    std::string origin_;
    WindowTokens tokens_;
    platform::JoinHandle thread_;
    std::mutex stop_mutex_;
    bool stopped_ = false;

    // Guards `sessions_`, which the I/O thread changes in `upgrade()` and `release()` and other
    // threads may read through `connected()`.
    mutable std::mutex sessions_mutex_;
    // At most one session per window label. An entry is made before the handshake and stays until
    // the session finishes, so a handshake under way already holds its window.
    std::map<std::string, std::shared_ptr<BridgeSession>> sessions_;
};

// One window's bridge connection. Lives on the I/O thread; replies and events from other threads
// reach it through the gate.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
public:
    BridgeSession(LoopbackServer::Impl& server, tcp::socket socket, std::string label)
        : server_(server), ws_(std::move(socket)), label_(std::move(label)) {}

    void start(Request request) {
        ws_.read_message_max(server_.options_.max_message);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.text(true);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void shut() {
        // Errors are ignored because the socket may already be closed. The pending read or write
        // then completes with an error, and that handler calls `finish()`.
        beast::error_code ignored;
        // Cancelled first: closing alone does not complete the pending operations everywhere.
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) {
            PLATFORM_LOG_DEBUG(kLogTarget, "Bridge handshake failed", platform::log_field("window", label_),
                               platform::log_field("error", ec.message()));
            finish();
            return;
        }
        // Set before the core is told, because the sender below refuses events while this is false
        // and the core may send at once.
        open_ = true;
        PLATFORM_LOG_DEBUG(kLogTarget, "Page connected", platform::log_field("window", label_));
        // The core gets only a weak pointer, so a sender it keeps does not hold a dead connection
        // in memory. The gate is captured by itself for the same reason: it stays usable after the
        // server is gone.
        std::weak_ptr<BridgeSession> weak = shared_from_this();
        server_.options_.core->connected(label_, [weak, gate = server_.gate_](std::string_view event, const base::Json& payload) {
            const auto self = weak.lock();
            if (!self || !self->open_) return false;
            // The event is turned into text on the calling thread, so `payload` need not outlive
            // the call. Only the finished string travels to the I/O thread, where the outbox may
            // be touched.
            return gate->post([weak, text = event_text(event, payload), transient = is_transient_event(event)]() mutable {
                if (const auto s = weak.lock()) s->enqueue(std::move(text), transient);
            });
        });
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            finish();
            return;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        // Emptied before the next read, which would otherwise append its message to this one.
        buffer_.consume(buffer_.size());
        if (!ws_.got_text()) {
            // There is no call to take an id from, so the reply carries a null one. The connection
            // stays open after a bad message.
            enqueue(reply_text(nullptr, false, "invalid message: not text"));
        } else if (auto call = parse_call(text)) {
            std::weak_ptr<BridgeSession> weak = shared_from_this();
            // May be called from any thread and after the connection ended; it then does nothing.
            // The call's id is captured because the next read does not wait for this reply, so
            // several calls can be open at once.
            auto reply = [weak, gate = server_.gate_, id = call->id](bool ok, base::Json value) {
                gate->post([weak, text = reply_text(id, ok, value)]() mutable {
                    if (const auto s = weak.lock()) s->enqueue(std::move(text));
                });
            };
            server_.options_.core->invoke(label_, call->command, std::move(call->args), std::move(reply));
        } else {
            enqueue(reply_text(call.error().id, false, call.error().message));
        }
        // Also reached when `enqueue()` has just ended the connection. The read then fails on the
        // closed socket, and `finish()` returns at once the second time.
        read();
    }

    // A page that stops reading must not grow the program without bound: past the limit its level
    // events go first, and if that is not enough the connection ends as lost.
    void enqueue(std::string text, bool transient = false) {
        if (!open_) return;
        const std::size_t limit = server_.options_.max_outbox;
        // An empty outbox takes a message of any size, so a single reply above the limit still
        // goes out. Otherwise, with a limit of 1000 and 900 bytes queued, a text of 200 bytes is
        // over and one of 100 just fits.
        if (!outbox_.empty() && outbox_bytes_ + text.size() > limit) {
            // The flag keeps the warning to one line for each stretch of congestion;
            // `write_next()` clears it when the queue has drained.
            if (!dropping_) {
                dropping_ = true;
                PLATFORM_LOG_WARN(kLogTarget, "Page is not reading; dropping its level events", platform::log_field("window", label_));
            }
            // A new level event is simply dropped here. Anything else must be delivered, so room
            // is made for it by removing queued level events.
            if (transient) return;
            drop_transient();
            if (outbox_bytes_ + text.size() > limit) {
                PLATFORM_LOG_WARN(kLogTarget, "Page stopped reading; connection ended", platform::log_field("window", label_),
                                  platform::log_field("queued_bytes", outbox_bytes_));
                // `finish()` goes first so that the outbox is cleared and the core told here; the
                // handlers that `shut()` aborts then find the session already finished.
                finish();
                shut();
                return;
            }
        }
        outbox_bytes_ += text.size();
        outbox_.push_back({std::move(text), transient});
        // One write at a time: a WebSocket stream allows no second write while one is pending.
        // When one is running, its completion picks up this message.
        if (!writing_) write_next();
    }

    // Every queued level event but the one being written.
    void drop_transient() {
        const auto first = outbox_.begin() + (writing_ ? 1 : 0);
        // Stable, so the messages that stay keep their order. Those to be dropped gather at the
        // end, where their sizes are subtracted before they are erased.
        const auto kept = std::stable_partition(first, outbox_.end(), [](const Outgoing& o) { return !o.transient; });
        for (auto it = kept; it != outbox_.end(); ++it) outbox_bytes_ -= it->text.size();
        outbox_.erase(kept, outbox_.end());
    }

    void write_next() {
        writing_ = true;
        // The handler's shared pointer keeps the session, and with it the buffer being sent, alive
        // until the write completes.
        ws_.async_write(net::buffer(outbox_.front().text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // The front stays queued until here, even when the connection ended meanwhile: the
            // write reads from it.
            self->outbox_bytes_ -= self->outbox_.front().text.size();
            self->outbox_.pop_front();
            // `finished_` is checked as well because the session can end while a write succeeds.
            // `finish()` has then already removed the rest of the queue, so there is nothing left
            // to send.
            if (ec || self->finished_) {
                self->writing_ = false;
                self->finish();
                return;
            }
            // Cleared only at half the limit, not just below it: with a limit of 1000 the flag
            // stays until 500 bytes or fewer are queued. A queue hovering around the limit thus
            // does not log again and again.
            if (self->outbox_bytes_ <= self->server_.options_.max_outbox / 2) self->dropping_ = false;
            if (self->outbox_.empty()) {
                self->writing_ = false;
            } else {
                self->write_next();
            }
        });
    }

    // The connection is over, whichever way it ended; the core hears of it once.
    void finish() {
        if (finished_) return;
        finished_ = true;
        // False when the handshake failed: the core was never told of a connection, so it must not
        // hear of its end. The exchange also makes senders on other threads refuse from now on.
        const bool was_open = open_.exchange(false);
        // A write in flight still reads the front.
        const auto first = outbox_.begin() + (writing_ ? 1 : 0);
        for (auto it = first; it != outbox_.end(); ++it) outbox_bytes_ -= it->text.size();
        outbox_.erase(first, outbox_.end());
        // This drops the map's pointer to the session. The running handler holds another, which
        // keeps the members used below alive.
        server_.release(label_, this);
        if (was_open) {
            PLATFORM_LOG_DEBUG(kLogTarget, "Page disconnected", platform::log_field("window", label_));
            server_.options_.core->disconnected(label_);
        }
    }

    LoopbackServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::string label_;
    beast::flat_buffer buffer_;
    struct Outgoing {
        std::string text;
        bool transient;
    };
    // A deque because adding or erasing at its end leaves the front element in place, and a write
    // in flight reads from that element. A vector could move it.
    std::deque<Outgoing> outbox_;
    std::size_t outbox_bytes_ = 0;
    bool dropping_ = false;
    bool writing_ = false;
    bool finished_ = false;
    // Atomic because the core's sender reads it from other threads; the other members stay on the
    // I/O thread.
    std::atomic<bool> open_{false};
};

// One HTTP connection: requests in turn until it upgrades to the bridge or ends.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(LoopbackServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void read() {
        // A parser handles one message only, so each request gets a new one. `buffer_` is kept,
        // since it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kMaxRequestBody);
        // The deadline covers the whole request, not each piece of it, so a client sending very
        // slowly is cut off as well as an idle one.
        stream_.expires_after(kHttpIdle);
        waiting_ = true;
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // Waiting for a request (or the rest of one), so closing it loses no answer.
    bool waiting() const { return waiting_; }
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        // The pending read completes with an error, and its handler lets go of the last reference
        // to the session.
        stream_.socket().close(ignored);
    }

private:
    void on_read(beast::error_code ec) {
        waiting_ = false;
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        Request request = parser_->release();
        if (websocket::is_upgrade(request)) {
            // The deadline of the HTTP read must not carry over; the bridge sets the WebSocket
            // timeouts itself. After the socket is released this session starts nothing more and
            // goes away with its handler.
            stream_.expires_never();
            server_.upgrade(stream_.release_socket(), std::move(request));
            return;
        }
        server_.handle_request(stream_.socket(), std::move(request),
                               [self = shared_from_this()](Response response) { self->write(std::move(response)); });
    }

    void write(Response response) {
        // Shared with the handler because the write reads from the response until it completes.
        auto owned = std::make_shared<Response>(std::move(response));
        http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
            // Only the sending side is shut, which tells the client that the answer is complete.
            // With keep-alive the next request is read instead, so requests on one connection
            // never overlap.
            if (ec || !owned->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    LoopbackServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool waiting_ = false;
};

void LoopbackServer::Impl::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            // `close_all()` closes the acceptor, which aborts this wait; returning without another
            // `accept()` ends the chain.
            if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
            // The cause (no file descriptors left, say) lasts a while: one line for the burst.
            if (accept_failures_++ == 0) {
                PLATFORM_LOG_WARN(kLogTarget, "Page server failed to accept a connection",
                                  platform::log_field("error", ec.message()));
            }
            retry_accept();
            return;
        }
        if (accept_failures_ != 0) {
            PLATFORM_LOG_INFO(kLogTarget, "Page server accepts connections again",
                              platform::log_field("failures", accept_failures_));
            accept_failures_ = 0;
        }
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        keep_http(session);
        // The pending read is what keeps the session alive, as the list holds only weak pointers.
        session->read();
        accept();
    });
}

void LoopbackServer::Impl::retry_accept() {
    // The first failure waits 10 ms, the second 20 ms, the seventh 640 ms; the eighth would wait
    // 1280 ms and is held to one second. The bound of 16 keeps the shift within the integer's
    // width however long the failures last.
    const auto shift = std::min<std::size_t>(accept_failures_ - 1, 16);
    const auto wait = std::min<std::chrono::steady_clock::duration>(kAcceptRetryFirst * (1u << shift), kAcceptRetryLast);
    accept_retry_.expires_after(wait);
    accept_retry_.async_wait([this](beast::error_code ec) {
        if (ec || !acceptor_.is_open()) return;
        accept();
    });
}

void LoopbackServer::Impl::keep_http(const std::shared_ptr<HttpSession>& session) {
    // Sessions that ended or were upgraded have expired by now and are removed first, so they do
    // not count towards the limit.
    http_sessions_.remove_if([](const std::weak_ptr<HttpSession>& weak) { return weak.expired(); });
    if (http_sessions_.size() >= kMaxHttpConnections) {
        for (auto it = http_sessions_.begin(); it != http_sessions_.end(); ++it) {
            const auto oldest = it->lock();
            // The list is in order of arrival, so this finds the oldest connection that is
            // waiting. If all of them are busy with an answer, none is closed and the list grows
            // past the limit for a while.
            if (oldest && oldest->waiting()) {
                oldest->close();
                http_sessions_.erase(it);
                break;
            }
        }
    }
    http_sessions_.push_back(session);
}

void LoopbackServer::Impl::close_all() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    std::map<std::string, std::shared_ptr<BridgeSession>> sessions;
    {
        std::lock_guard lock(sessions_mutex_);
        // Copied so that the sessions are shut without holding the lock that `release()` needs.
        sessions = sessions_;
    }
    // From here on `release()` stops the I/O context when the last session leaves the map.
    closing_ = true;
    for (auto& [label, session] : sessions) session->shut();
    // The I/O thread runs on until every page's connection has told the core it is gone: on
    // Windows the aborted operations complete some time after the sockets close, not at once.
    if (sessions.empty()) {
        net::post(io_, [this] { io_.stop(); });
        return;
    }
    stop_deadline_.expires_after(kStopWait);
    stop_deadline_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        PLATFORM_LOG_WARN(kLogTarget, "Page connections did not end in time; stopping the page server");
        io_.stop();
    });
}

// True as soon as an upgrade has taken the window, even before its handshake is complete.
bool LoopbackServer::Impl::connected(const std::string& label) const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.count(label) != 0;
}

void LoopbackServer::Impl::release(const std::string& label, const BridgeSession* session) {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(label);
    // The pointer is compared so that a session can remove only its own entry, not another one
    // under the same label.
    if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
    // After the rest of the caller's handler, which tells the core.
    if (closing_ && sessions_.empty()) net::post(io_, [this] { io_.stop(); });
}

void LoopbackServer::Impl::upgrade(tcp::socket socket, Request request) {
    // Takes the socket over and answers with plain HTTP, since no WebSocket exists yet. The stream
    // and the response live in the handler until the answer is sent, and the connection is then
    // closed.
    auto refuse = [&](http::status status, std::string why) {
        PLATFORM_LOG_WARN(kLogTarget, "Bridge connection refused", platform::log_field("reason", why));
        auto response = text_response(request, status, std::move(why));
        response.keep_alive(false);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        auto owned = std::make_shared<Response>(std::move(response));
        http::async_write(*stream, *owned, [stream, owned](beast::error_code, std::size_t) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    };
    if (sv(request[http::field::host]) != host_) return refuse(http::status::forbidden, "wrong host");
    if (path_of(sv(request.target())) != "/bridge") return refuse(http::status::not_found, "no such socket");
    // A browser sends the origin of the page that opens the socket, so only pages loaded from this
    // server pass.
    if (sv(request[http::field::origin]) != origin_) return refuse(http::status::forbidden, "wrong origin");
    const auto token = query_value(sv(request.target()), "ow");
    const auto label = token ? tokens_.label_of(*token) : std::nullopt;
    // A missing token and an unknown one get the same answer.
    if (!label) return refuse(http::status::forbidden, "unknown window token");

    std::shared_ptr<BridgeSession> session;
    {
        std::lock_guard lock(sessions_mutex_);
        if (sessions_.count(*label) != 0) {
            // Checked and taken under one lock, so two racing upgrades cannot both get the window.
            session = nullptr;
        } else {
            session = std::make_shared<BridgeSession>(*this, std::move(socket), *label);
            sessions_[*label] = session;
        }
    }
    // The socket is still here to answer on: it is moved only in the branch that creates a
    // session.
    if (!session) return refuse(http::status::conflict, "window already connected");
    // Called after the lock is released, because the session takes it again in `release()`.
    session->start(std::move(request));
}

// Calls `respond` exactly once on every path; the connection reads its next request only after
// that answer is written.
void LoopbackServer::Impl::handle_request(tcp::socket&, Request request, std::function<void(Response)> respond) {
    if (sv(request[http::field::host]) != host_) return respond(text_response(request, http::status::forbidden, "wrong host"));

    // Asked before the pages, so an extra route can answer any path and method, even one the page
    // code would refuse. It runs on the I/O thread, and other connections wait while it works.
    if (options_.extra_routes) {
        HttpRequest plain;
        plain.method = std::string(request.method_string());
        plain.target = std::string(request.target());
        for (const auto& header : request) {
            std::string name(header.name_string());
            // Header names ignore case in HTTP, so routes get them in lower case: "Content-Type"
            // becomes "content-type". If a header is repeated, the last value stays.
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            plain.headers[name] = std::string(header.value());
        }
        plain.body = request.body();
        if (auto answer = options_.extra_routes(plain)) {
            return respond(text_response(request, static_cast<http::status>(answer->status), std::move(answer->body),
                                         answer->content_type));
        }
    }
    respond(serve_page(request));
}

Response LoopbackServer::Impl::serve_page(const Request& request) {
    if (request.method() != http::verb::get) {
        auto response = text_response(request, http::status::method_not_allowed, "method not allowed");
        response.set(http::field::allow, "GET");
        return response;
    }
    const std::string_view path = path_of(sv(request.target()));
    // Real upgrades have left for `upgrade()` before this, so only a plain GET of the bridge path
    // arrives here.
    if (path == "/bridge") return text_response(request, http::status::upgrade_required, "upgrade required");
    if (path == kTransportModulePath) {
        return text_response(request, http::status::ok, std::string(transport_module_source()),
                             "text/javascript; charset=utf-8");
    }
    const app::pages::PageFile* file = resolve_page_path(*options_.pages, sv(request.target()));
    if (file == nullptr) {
        return text_response(request, http::status::not_found,
                             fmt::format("asset not found: {}", decode_request_path(sv(request.target()))));
    }
    // Unpacked anew for each request. On failure the cause goes to the log and the page gets a
    // short text with status 500.
    auto bytes = app::pages::decompress(*file);
    if (!bytes) {
        PLATFORM_LOG_ERROR(kLogTarget, "Failed to serve page file", platform::log_field("path", file->key),
                           platform::log_field("error", bytes.error().message()));
        return text_response(request, http::status::internal_server_error, "page file damaged");
    }
    return text_response(request, http::status::ok, std::string(bytes->begin(), bytes->end()),
                         app::pages::content_type(file->kind));
}

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread is joined here, before the state its handlers refer to can go.
LoopbackServer::~LoopbackServer() { stop(); }

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(ServerOptions options) {
    if (options.pages == nullptr || options.core == nullptr) return base::fail("the page server needs pages and a core");
    auto impl = std::make_shared<Impl>(std::move(options));
    // Binding first means that a failure returns before any thread exists, and that the port and
    // origin are fixed before the first request.
    if (auto bound = impl->bind(); !bound) return base::fail(bound.error());
    if (auto running = impl->run_thread(); !running) return base::fail(running.error());
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

std::uint16_t LoopbackServer::port() const { return impl_->port(); }
std::string LoopbackServer::origin() const { return impl_->origin(); }
std::string LoopbackServer::register_window(const std::string& label) { return impl_->tokens().register_window(label); }
void LoopbackServer::unregister_window(const std::string& label) { impl_->tokens().unregister_window(label); }
bool LoopbackServer::connected(const std::string& label) const { return impl_->connected(label); }
void LoopbackServer::stop() { impl_->stop(); }

std::optional<std::string> LoopbackServer::page_url(const std::string& label, std::string_view page) const {
    const auto token = impl_->tokens().token_of(label);
    if (!token) return std::nullopt;
    // The token goes in the fragment, which browsers do not send with the request. The page has to
    // pass it on itself, as the `ow` query value of "/bridge".
    return fmt::format("{}/{}#ow={}", impl_->origin(), page, *token);
}

}  // namespace ostrelle::platform::shell::server
