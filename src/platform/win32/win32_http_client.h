// The HTTPS client of the Windows build: WinHTTP with WINHTTP_FLAG_SECURE on every request; a
// redirect to anything but https is refused; certificates are checked by the system.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "platform/http.h"

namespace ostrelle::platform::win32 {

// Puts the limits on a request before it is sent: the connect time-out, the per-receive time-out,
// and the whole response head within the low-speed time (the per-receive time-out restarts with
// every piece of the head, so a server trickling it would never be cut off). False with the last
// error set.
bool set_time_outs(HINTERNET request, const HttpLimits& limits);

class Win32HttpClient final : public HttpClient {
public:
    explicit Win32HttpClient(const HttpLimits& limits) : limits_(limits) {}

    tl::expected<HttpHead, HttpError> get(std::string_view url, const std::vector<HttpHeader>& headers,
                                          const HttpHeadHandler& on_head, const HttpChunkHandler& on_chunk) override;

private:
    HttpLimits limits_;
};

}  // namespace ostrelle::platform::win32
