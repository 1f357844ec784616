/*
 * Makes a test CA and a server certificate with openssl, starts the Python server on them and
 * waits until it has written its port. The constructor returns only once that port is known, so
 * url() can be used straight away. Later calls talk to the running server through files in the
 * same temporary folder: set_routes() swaps the route table and write_body() adds bodies that
 * routes can name.
 */
#include "https_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ostrelle::update::testing {

namespace {

// Passed to the script as its last argument. One server serves a whole test suite, so this must
// exceed the suite's running time.
constexpr const char* kLifetimeSeconds = "240";

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

HttpsServer::HttpsServer() {
    const std::string d = dir_.path().string();
    ca_file_ = dir_ / "ca.pem";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("cd '" + d + "' && openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ostrelle test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("cd '" + d + "' && openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    {
        std::ofstream ext(dir_ / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    run("cd '" + d + "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext");
    // Written before the process starts, so a route table exists from the first request on.
    set_routes(base::Json::object());
    process_ = std::make_unique<ostrelle::testing::ChildProcess>(
        "python3", std::vector<std::string>{OSTRELLE_HTTPS_SERVER_SCRIPT, d, (dir_ / "server.pem").string(),
                                            (dir_ / "server.key").string(), kLifetimeSeconds});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened afresh on each round, because a missing or still empty file fails the read and
        // leaves port_ at 0.
        std::ifstream in(dir_ / "port");
        if (in >> port_ && port_ > 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the HTTPS test server did not start");
}

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::set_routes(const base::Json& routes) const {
    const auto temporary = dir_ / "routes.json.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << base::dump_json(routes);
    }
    // The stream is closed by now, and a rename within one folder replaces the old table in one
    // step, so a reader never meets half-written JSON.
    std::filesystem::rename(temporary, dir_ / "routes.json");
}

std::filesystem::path HttpsServer::write_body(std::string_view name, std::string_view bytes) const {
    const auto path = dir_ / name;
    config::testing::write_bytes(path, bytes);
    return path;
}

}  // namespace ostrelle::update::testing
