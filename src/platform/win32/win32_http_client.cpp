/*
 * Fetches one https address per call and hands the result over in pieces: the head once, then the
 * body in chunks. The address is checked before a session is opened, and the session, connection
 * and request are then created in that order, each from the one before. Time-outs and headers go
 * onto the request before it is sent. Errors leave as an HttpError with a kind and a text, and
 * either handler can cancel by returning false. The WinHTTP handles are local to the call, so
 * calls on one client share only its limits.
 */
#include "platform/win32/win32_http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// The most one read can deliver, and so the largest chunk on_chunk can see. It is a DWORD because
// WinHttpReadData takes its size as one.
constexpr DWORD kReadBuffer = 64 * 1024;

// Owns one WinHTTP handle, which may be null when the call that made it failed. Locals are
// destroyed in reverse order, so in get the request closes before its connection and the
// connection before its session.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    }
    // A copy would close the same handle twice.
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }

private:
    HINTERNET handle_;
};

// Sorts WinHTTP codes into the kinds callers can act on. Certificate and TLS failures count as
// Connect, together with name resolution and refused connections; a code not listed becomes Other.
HttpFailure failure_kind(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_INVALID_URL:
            return HttpFailure::InvalidUrl;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return HttpFailure::InsecureTransport;
        case ERROR_WINHTTP_TIMEOUT:
            return HttpFailure::TimedOut;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return HttpFailure::Connect;
        default:
            return HttpFailure::Other;
    }
}

// The step goes into the text: step "connecting" with code 12029 gives "connecting failed (WinHTTP
// error 12029)" and the kind Connect.
tl::unexpected<HttpError> failure(std::string_view step, DWORD code) {
    return tl::unexpected(HttpError{failure_kind(code), fmt::format("{} failed (WinHTTP error {})", step, code)});
}

// Call it directly after the failing call, since another system call in between may overwrite the
// thread's last error. In get the returned error is built before the handles' destructors run, so
// closing them can't disturb the code.
tl::unexpected<HttpError> last_failure(std::string_view step) {
    return failure(step, GetLastError());
}

// Only `text` is lowered, so `prefix` must be given in lower case. The folding is ASCII only and
// does not depend on the locale.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Refuses anything but an https address before WinHTTP sees it.
std::optional<HttpError> refuse_scheme(std::string_view url) {
    if (starts_with_ignoring_case(url, "https://")) return std::nullopt;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0) {
        return HttpError{HttpFailure::InsecureTransport, fmt::format("scheme {} is not allowed", url.substr(0, scheme_end))};
    }
    return HttpError{HttpFailure::InvalidUrl, "not an absolute address"};
}

// Reads a header of unknown length in two calls, the first only to learn the size. A header that
// is absent or empty gives nullopt, so callers treat it as optional.
std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    // Sizes are in bytes, not characters. For "1234" the first call reports 10 bytes with the
    // terminator, so the buffer gets 6 characters; the second call sets `size` to 8 without it,
    // and the text is cut to 4.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

// Accepts a plain decimal number with blanks around it. " 512 " gives 512, while "12, 12", "-1"
// and a value above 64 bits give nullopt, so a bad header counts as an unknown length.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit without an error, so the end
    // must be checked too.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Ends a transfer that stays below the limit's rate for the limit's time, which WinHTTP's
// per-receive time-out alone does not catch when data trickles in.
class LowSpeedGuard {
public:
    explicit LowSpeedGuard(const HttpLimits& limits)
        : limits_(limits), window_start_(std::chrono::steady_clock::now()) {}

    // Adds the bytes of one read and judges the rate only once the window is full; a window that
    // passes is followed by a fresh one, so an early burst can't pay for a later stall. At 1000
    // bytes per second over 30 seconds a window needs 30000 bytes, and 29999 end the transfer.
    bool stalled(std::uint64_t received) {
        window_bytes_ += received;
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ < limits_.low_speed_time) return false;
        // Both factors are widened first so that the product is computed in 64 bits. If either is
        // 0, nothing is needed and no transfer counts as stalled.
        const auto needed = static_cast<std::uint64_t>(limits_.low_speed_bytes_per_second) *
                            static_cast<std::uint64_t>(limits_.low_speed_time.count());
        if (window_bytes_ < needed) return true;
        window_start_ = now;
        window_bytes_ = 0;
        return false;
    }

private:
    HttpLimits limits_;
    std::chrono::steady_clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
};

// Flags of 0 make the session synchronous, which get relies on: each call blocks until its step is
// done. Null, with the last error set, if both attempts fail.
HINTERNET open_session() {
    HINTERNET session = WinHttpOpen(L"Ostrelle", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session != nullptr) return session;
    // Systems before Windows 8.1 (and Wine) know only the default proxy setting.
    return WinHttpOpen(L"Ostrelle", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       0);
}

}  // namespace

bool set_time_outs(HINTERNET request, const HttpLimits& limits) {
    const int connect_ms = static_cast<int>(limits.connect_timeout.count());
    const int receive_ms = static_cast<int>(std::chrono::milliseconds(limits.low_speed_time).count());
    // The order is resolve, connect, send, receive: the first two share the connect limit, the
    // last two the low-speed time.
    if (!WinHttpSetTimeouts(request, connect_ms, connect_ms, receive_ms, receive_ms)) return false;
    DWORD head_ms = static_cast<DWORD>(receive_ms);
    return WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof(head_ms)) != FALSE;
}

tl::expected<HttpHead, HttpError> Win32HttpClient::get(std::string_view url, const std::vector<HttpHeader>& headers,
                                                       const HttpHeadHandler& on_head,
                                                       const HttpChunkHandler& on_chunk) {
    if (auto refused = refuse_scheme(url)) return tl::unexpected(*refused);
    const std::wstring wide_url = widen(url);
    // A length of -1 asks for a pointer into `wide_url` instead of a copy. The parts are not
    // null-terminated, so the strings below are built from pointer and length, and `wide_url` must
    // live until then.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
        return last_failure("parsing the address");
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return tl::unexpected(HttpError{HttpFailure::InsecureTransport, "only https is allowed"});
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query is a separate part and has to be put back: "/a" and "?b=1" give "/a?b=1".
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    InternetHandle session(open_session());
    if (session.get() == nullptr) return last_failure("opening a session");
    // Set on the session before the connection and request are made, because they inherit it.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return last_failure("connecting");
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (request.get() == nullptr) return last_failure("opening the request");
    if (!set_time_outs(request.get(), limits_)) return last_failure("setting the time-outs");
    for (const auto& header : headers) {
        const std::wstring line = widen(header.name + ": " + header.value);
        // With both flags a header is added if absent and replaced if present, so when `headers`
        // holds a name twice the later value is sent.
        if (!WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            return last_failure("adding a request header");
        }
    }
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return last_failure("sending the request");
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return last_failure("receiving the response");

    HttpHead head;
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
        return last_failure("reading the status");
    }
    head.status = static_cast<int>(status);
    if (auto reason = query_text(request.get(), WINHTTP_QUERY_STATUS_TEXT)) head.reason = narrow(*reason);
    if (auto length = query_text(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
        head.content_length = parse_length(narrow(*length));
    }
    // A redirect WinHTTP did not follow because it leaves https.
    if (status >= 300 && status < 400) {
        // A 3xx answer without a Location, such as a usual 304, goes on to on_head like any other
        // status.
        if (auto location = query_text(request.get(), WINHTTP_QUERY_LOCATION)) {
            if (refuse_scheme(narrow(*location))) {
                return tl::unexpected(HttpError{HttpFailure::InsecureTransport, "a redirect leaves https"});
            }
        }
    }
    if (!on_head(head)) return tl::unexpected(HttpError{HttpFailure::Cancelled, "the transfer was stopped"});

    // Reused for each read, so the span given to on_chunk is valid only during that call.
    std::vector<std::uint8_t> buffer(kReadBuffer);
    LowSpeedGuard guard(limits_);
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), kReadBuffer, &read)) return last_failure("reading the body");
        // Zero bytes mark the end of the body; with an empty body on_chunk is not called at all.
        if (read == 0) break;
        if (!on_chunk(std::span(buffer.data(), read))) {
            return tl::unexpected(HttpError{HttpFailure::Cancelled, "the transfer was stopped"});
        }
        // Checked between reads only; a read that blocks is ended by the receive time-out.
        if (guard.stalled(read)) return tl::unexpected(HttpError{HttpFailure::TimedOut, "the transfer stalled"});
    }
    return head;
}

}  // namespace ostrelle::platform::win32

namespace ostrelle::platform {

std::unique_ptr<HttpClient> make_http_client(const HttpLimits& limits) {
    return std::make_unique<win32::Win32HttpClient>(limits);
}

}  // namespace ostrelle::platform
