// A small synchronous client of the loopback server for tests and the benchmark: plain HTTP
// requests and a bridge WebSocket with chosen Host and Origin.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ostrelle::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct HttpResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
};

inline HttpResult http_request(std::uint16_t port, http::verb method, const std::string& target,
                               const std::string& host, const std::map<std::string, std::string>& headers = {},
                               const std::string& body = {}) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, host);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    HttpResult result;
    result.status = parser.get().result_int();
    for (const auto& field : parser.get()) result.headers[std::string(field.name_string())] = std::string(field.value());
    result.body = parser.get().body();
    return result;
}

// The status an upgrade request gets (101 when the server would take the connection).
inline unsigned upgrade_status(std::uint16_t port, const std::string& target, const std::string& host,
                               const std::optional<std::string>& origin) {
    std::map<std::string, std::string> headers{{"Connection", "Upgrade"},
                                               {"Upgrade", "websocket"},
                                               {"Sec-WebSocket-Version", "13"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (origin) headers["Origin"] = *origin;
    return http_request(port, http::verb::get, target, host, headers).status;
}

class BridgeClient {
public:
    // Connects and upgrades; false when the server declines. A small `receive_buffer` keeps what
    // the system holds for a client that does not read small, on both sides.
    bool open(std::uint16_t port, const std::string& target, const std::string& host,
              const std::optional<std::string>& origin, std::optional<int> receive_buffer = std::nullopt) {
        auto& socket = ws_.next_layer();
        socket.open(tcp::v4());
        if (receive_buffer) socket.set_option(boost::asio::socket_base::receive_buffer_size(*receive_buffer));
        socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (origin) request.set(http::field::origin, *origin);
        }));
        beast::error_code ec;
        ws_.handshake(host, target, ec);
        if (ec) return false;
        ws_.text(true);
        return true;
    }

    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    // False once the connection has ended.
    bool try_send(const std::string& text) {
        beast::error_code ec;
        ws_.write(boost::asio::buffer(text), ec);
        return !ec;
    }

    // The next message, or empty with `error` set when the connection ended.
    std::string receive(beast::error_code* error = nullptr) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (error) *error = ec;
        return ec ? std::string() : beast::buffers_to_string(buffer.data());
    }

    // Bytes the server has sent that this client has not read yet.
    std::size_t unread() {
        beast::error_code ec;
        const std::size_t bytes = ws_.next_layer().available(ec);
        return ec ? 0 : bytes;
    }

    websocket::close_reason close_reason() const { return ws_.reason(); }
    void close() {
        beast::error_code ignored;
        ws_.close(websocket::close_code::normal, ignored);
    }

private:
    boost::asio::io_context io_;
    websocket::stream<tcp::socket> ws_{io_};
};

}  // namespace ostrelle::testing
