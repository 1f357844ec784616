// The HTTPS client of the Linux build: libcurl restricted to https for every request and redirect,
// with peer and host verification always on.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/http.h"

namespace ostrelle::platform::sim {

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(const HttpLimits& limits);
    // Tests and development tools only: trusts the certificates in `test_ca_file` instead of the
    // system's. Verification stays on.
    CurlHttpClient(const HttpLimits& limits, std::filesystem::path test_ca_file);

    tl::expected<HttpHead, HttpError> get(std::string_view url, const std::vector<HttpHeader>& headers,
                                          const HttpHeadHandler& on_head, const HttpChunkHandler& on_chunk) override;

private:
    HttpLimits limits_;
    std::optional<std::filesystem::path> ca_file_;
};

}  // namespace ostrelle::platform::sim
