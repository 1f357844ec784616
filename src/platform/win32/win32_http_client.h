// The HTTPS client of the Windows build: WinHTTP with WINHTTP_FLAG_SECURE on every request; a
// redirect to anything but https is refused; certificates are checked by the system.
#pragma once

#include "platform/http.h"

namespace ostrelle::platform::win32 {

class Win32HttpClient final : public HttpClient {
public:
    explicit Win32HttpClient(const HttpLimits& limits) : limits_(limits) {}

    tl::expected<HttpHead, HttpError> get(std::string_view url, const std::vector<HttpHeader>& headers,
                                          const HttpHeadHandler& on_head, const HttpChunkHandler& on_chunk) override;

private:
    HttpLimits limits_;
};

}  // namespace ostrelle::platform::win32
