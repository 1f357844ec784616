// The loopback HTTPS server of the updater's tests: a CA and a certificate for 127.0.0.1 made by
// openssl in a fresh folder, and https_server.py serving routes the test writes. It listens on
// 127.0.0.1 only and ends itself after a bounded time even if the test dies.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "config/child_process.h"
#include "config/temp_dir.h"

namespace ostrelle::update::testing {

class HttpsServer {
public:
    // Throws std::runtime_error when openssl or the server cannot be started.
    HttpsServer();

    // "https://127.0.0.1:<port>" + path.
    std::string url(std::string_view path) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Replaces every route at once; see https_server.py for a route's keys.
    void set_routes(const base::Json& routes) const;
    // A file for "body_file" routes.
    std::filesystem::path write_body(std::string_view name, std::string_view bytes) const;

private:
    config::testing::TempDir dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<ostrelle::testing::ChildProcess> process_;
    int port_ = 0;
};

}  // namespace ostrelle::update::testing
