/*
 * Runs one blocking HTTPS GET per call on libcurl and streams the answer to the caller's two
 * handlers. get() sets up a fresh easy handle, and curl_easy_perform then calls on_header and
 * on_body on the same thread, with a Transfer on get()'s stack as their shared state. The head has
 * to reach on_head before any body bytes reach on_chunk, and either handler can stop the transfer
 * by returning false. Afterwards get() turns the outcome into the final head or an HttpError,
 * checking for cancellation before curl's own code.
 */
#include "platform/sim/curl_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <string>

namespace ostrelle::platform::sim {

namespace {

// One redirect more than this makes curl give up, which failure_kind reports as Other.
constexpr long kMaxRedirects = 5;

// Has to run before the first easy handle is created. call_once makes concurrent first callers
// wait until the initialisation has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Folds ASCII letters only and ignores the locale, which is enough for header names:
// "Content-Length" matches "content-length".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Accepts only a plain decimal number with blanks or a line end around it: " 1234\r\n" gives 1234,
// while "", "-1", "12a" and a value beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    // Both handlers are held by reference, so they must outlive the transfer; get() ensures this
    // by blocking until curl is done.
    const HttpHeadHandler& on_head;
    const HttpChunkHandler& on_chunk;
    HttpHead head;
    // Tells a redirect that leads somewhere from one without a target, which is the final answer.
    bool has_location = false;
    bool delivered = false;
    // Set when a handler refuses, so that get() can tell a requested stop from a write error in
    // curl.
    bool cancelled = false;

    // Marks the head as delivered before calling the handler, so a refused head is not offered
    // again by on_body or get().
    bool deliver_head() {
        delivered = true;
        if (!on_head(head)) cancelled = true;
        return !cancelled;
    }
};

// Collects the status line and the headers of each response; the head of the final one (not an
// interim 1xx, not a redirect curl follows) is handed over at its end, before any of its body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a new response, so nothing from an interim answer or a redirect,
        // such as its Content-Length, may leak into the next head.
        transfer.head = HttpHead{};
        transfer.has_location = false;
        transfer.delivered = false;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            const auto code_end = rest.find(' ');
            // For "HTTP/1.1 404 Not Found\r\n" the code is "404" and the reason "Not Found".
            // Without a second space, as in "HTTP/2 200\r\n", the code runs to the end, trim drops
            // the line break and no reason is set.
            const std::string_view code = trim(rest.substr(0, code_end));
            std::from_chars(code.data(), code.data() + code.size(), transfer.head.status);
            if (code_end != std::string_view::npos) transfer.head.reason = std::string(trim(rest.substr(code_end + 1)));
        }
        return length;
    }
    // The blank line ends the headers, and only here are the status and Location both known.
    if (trim(line).empty()) {
        const int status = transfer.head.status;
        if (status >= 100 && status < 200) return length;
        if (is_followed_redirect(status) && transfer.has_location) return length;
        // Returning a count other than the one received makes curl abort the transfer.
        return transfer.deliver_head() ? length : 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = trim(line.substr(0, colon));
    if (iequals(name, "content-length")) {
        transfer.head.content_length = parse_length(line.substr(colon + 1));
    } else if (iequals(name, "location")) {
        transfer.has_location = true;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Keeps the order of head before body even if no blank line has handed the head over yet.
    if (!transfer.delivered && !transfer.deliver_head()) return 0;
    // The span points into curl's buffer and is valid only during this call; a handler that needs
    // the bytes later must copy them.
    if (!transfer.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
        transfer.cancelled = true;
        return 0;
    }
    return length;
}

HttpFailure failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Only https is allowed in get(), so a plain http address ends up here, whether it was
            // requested or came from a redirect.
            return HttpFailure::InsecureTransport;
        case CURLE_URL_MALFORMAT:
            return HttpFailure::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            // Name lookup, connection, TLS handshake and certificate failures all count as a
            // failure to connect.
            return HttpFailure::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::TimedOut;
        default:
            return HttpFailure::Other;
    }
}

}  // namespace

CurlHttpClient::CurlHttpClient(const HttpLimits& limits) : limits_(limits) {}

CurlHttpClient::CurlHttpClient(const HttpLimits& limits, std::filesystem::path test_ca_file)
    : limits_(limits), ca_file_(std::move(test_ca_file)) {}

tl::expected<HttpHead, HttpError> CurlHttpClient::get(std::string_view url, const std::vector<HttpHeader>& headers,
                                                      const HttpHeadHandler& on_head,
                                                      const HttpChunkHandler& on_chunk) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return tl::unexpected(HttpError{HttpFailure::Other, "cannot create an HTTP transfer"});
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& header : headers) {
        const std::string line = header.name + ": " + header.value;
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        // On failure the old list is untouched and still owned by header_list, which frees it on
        // return.
        if (next == nullptr) return tl::unexpected(HttpError{HttpFailure::Other, "cannot build the request headers"});
        (void)header_list.release();
        // curl_slist_append returns the head of the same list once it has an element. Ownership is
        // therefore released first; a plain reset would free the nodes that next still points to.
        header_list.reset(next);
    }

    Transfer transfer{on_head, on_chunk, {}, false, false, false};
    char details[CURL_ERROR_SIZE] = {};
    // curl needs a null-terminated string, which a string_view does not guarantee.
    const std::string url_text(url);
    const long low_speed_time = static_cast<long>(limits_.low_speed_time.count());

    curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Loopback addresses never go through a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
    // Together with the time below, this ends a stalled transfer; no total time limit is set, so a
    // long download may run on while it stays fast enough.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits_.low_speed_bytes_per_second));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, low_speed_time);
    // curl does not copy the list, so header_list must live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, details);

    const CURLcode code = curl_easy_perform(c);
    // Must come before the check of code: a handler's refusal makes curl report a write error,
    // which would otherwise be returned as Other.
    if (transfer.cancelled) return tl::unexpected(HttpError{HttpFailure::Cancelled, "the transfer was stopped"});
    if (code != CURLE_OK) {
        std::string message = curl_easy_strerror(code);
        // The buffer starts out empty and stays so when curl has no more to say than its general
        // message.
        if (details[0] != '\0') message = fmt::format("{}: {}", message, trim(details));
        return tl::unexpected(HttpError{failure_kind(code), std::move(message)});
    }
    // A response without a body (204, an empty 200) has handed over nothing yet.
    if (!transfer.delivered && !transfer.deliver_head()) {
        return tl::unexpected(HttpError{HttpFailure::Cancelled, "the transfer was stopped"});
    }
    return transfer.head;
}

}  // namespace ostrelle::platform::sim

namespace ostrelle::platform {

// Uses the constructor without a certificate file, so libcurl's default certificate authorities
// apply.
std::unique_ptr<HttpClient> make_http_client(const HttpLimits& limits) {
    return std::make_unique<sim::CurlHttpClient>(limits);
}

}  // namespace ostrelle::platform
