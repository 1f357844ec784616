// An HTTPS client for whole GET transfers: the response head is handed over before the body, the
// body chunk by chunk as it arrives. Only https is ever requested, redirects included, and the
// server's certificate and name are always verified. Implementations: sim/curl_http_client
// (libcurl, the Linux build) and win32/win32_http_client (WinHTTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrelle::platform {

// Limits every transfer of a client keeps. The defaults are the program's.
struct HttpLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that stays below this many bytes a second for `low_speed_time` is ended.
    std::uint32_t low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{60};
};

struct HttpHeader {
    std::string name;
    std::string value;
};

// The final response's status line and announced length (after any redirects).
struct HttpHead {
    int status = 0;
    std::string reason;                          // empty when the server sent none (HTTP/2)
    std::optional<std::uint64_t> content_length;  // the Content-Length header as an unsigned number
};

enum class HttpFailure {
    InvalidUrl,         // the address cannot be parsed
    InsecureTransport,  // a scheme other than https, for the request or a redirect
    Connect,            // no connection: refused, unreachable, name not resolved, TLS failed
    TimedOut,           // connecting took too long, or the transfer stalled
    Cancelled,          // a callback asked to stop
    Other,
};

struct HttpError {
    HttpFailure kind = HttpFailure::Other;
    std::string message;
};

// Return false to end the transfer; get() then fails with HttpFailure::Cancelled.
using HttpHeadHandler = std::function<bool(const HttpHead& head)>;
using HttpChunkHandler = std::function<bool(std::span<const std::uint8_t> chunk)>;

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // GETs `url` with `headers`. `on_head`
    // runs once, before any of the body; `on_chunk` for every piece of the body in order. Returns
    // the final head once the body has ended. A response of any status is a success here: the
    // caller decides what a status means.
    virtual tl::expected<HttpHead, HttpError> get(std::string_view url, const std::vector<HttpHeader>& headers,
                                                  const HttpHeadHandler& on_head,
                                                  const HttpChunkHandler& on_chunk) = 0;
};

// The build's client, verifying servers against the system's trusted certificates.
std::unique_ptr<HttpClient> make_http_client(const HttpLimits& limits = {});

}  // namespace ostrelle::platform
