// The updater over libcurl against a loopback HTTPS server: the check's answers, refused
// transports, caps and time-outs, and a download that ends in the simulated machine's installer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fakes.h"
#include "https_server.h"
#include "minisign_signer.h"
#include "platform/sim/curl_http_client.h"
#include "platform/sim/sim_machine.h"
#include "update/action.h"
#include "update/state.h"

namespace ostrelle::update {
namespace {

using testing::HttpsServer;
using testing::MinisignSigner;

// This is kEndpointTemplate with its placeholders filled in for Windows, x86_64 and the fixture's
// current_version. If that version changes, this path must change too, or the routes no longer
// match the requests.
constexpr const char* kEndpointPath = "/v3/updates/windows/x86_64/3.3.0";
constexpr const char* kEndpointTemplate = "/v3/updates/{{target}}/{{arch}}/{{current_version}}";

// Binary mode keeps the bytes as they are for an exact comparison. A file that cannot be opened
// gives an empty string, not an error.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Joins the real HTTP updater to a simulated machine and a recording host. Only the server is
// shared by the suite; machine, host, signer and configuration are new for each test. Member order
// matters: host_ is built from dir_, so dir_ must be declared first.
class UpdaterOverHttps : public ::testing::Test {
protected:
    // Starting the server costs several openssl runs and a new process, so it is done once per
    // suite. Routes therefore outlast a test, and each test that relies on them serves its own
    // first.
    static void SetUpTestSuite() { server_ = new HttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    UpdaterOverHttps() {
        auto machine = platform::sim::SimMachine::create(base::steady_clock());
        machine_ = std::move(*machine);
        config_.endpoints = {server_->url(kEndpointTemplate)};
        config_.public_key = signer_.public_key();
        config_.current_version = "3.3.0";
        // The manifest cap comes first, then the package cap. The tests' sizes depend on them:
        // 5000 bytes of padding exceed 4096, and a 70,000-byte body exceeds 65,536, while the
        // 20,000-byte package fits.
        config_.limits = {4096, 64 * 1024};
    }

    // The service offers `version` with `package` at /package.
    base::Json manifest(std::string_view version, std::string_view package, std::string url = "") const {
        // The signature covers `package` and a trusted comment that binds the version and the
        // platform. The bytes at /package come from a route the test sets separately, so a test
        // can sign one content and serve another. An empty `url` stands for the server's own
        // /package.
        return base::Json{{"version", version},
                          {"notes", "Fixes"},
                          {"date", "2025-01-31T12:00:00Z"},
                          {"platforms",
                           {{"windows-x86_64",
                             {{"url", url.empty() ? server_->url("/package") : url},
                              {"signature", signer_.sign(testing::bytes_of(package), true,
                                                         release_trusted_comment(version, "windows-x86_64"))}}}}}};
    }
    void serve(base::Json routes) { server_->set_routes(routes); }
    base::Json manifest_route(const base::Json& body) const {
        return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", base::dump_json(body)}};
    }

    // A manifest that would be accepted but for its size, padded past `size` bytes and sent
    // without a length, so that only the count of received bytes can refuse it.
    base::Json padded_chunked(base::Json body, std::size_t size) const {
        // The padding alone is `size` bytes, so 5000 puts the document over the 4096-byte cap
        // whatever the rest of the body holds.
        body["padding"] = std::string(size, 'x');
        return {{"status", 200},
                {"headers", {{"Content-Type", "application/json"}}},
                {"body", base::dump_json(body)},
                {"chunked", true}};
    }
    platform::sim::CurlHttpClient client(platform::HttpLimits limits = {}) const {
        return platform::sim::CurlHttpClient(limits, server_->ca_file());
    }
    // The plugin is kept in the fixture because the caller goes on to use the updater after this
    // returns. Another call destroys the previous plugin, and changes to config_ are meant to be
    // made before the call.
    UpdaterResult<std::unique_ptr<Updater>> updater(platform::HttpClient& http) {
        plugin_ = std::make_unique<HttpUpdaterPlugin>(config_, http, machine_->installer(), host_);
        return plugin_->build();
    }
    // A failed build comes back as the check's own error, so callers handle a single result. The
    // updater lives only for this one call.
    UpdaterResult<std::optional<Release>> check(platform::HttpClient& http) {
        auto built = updater(http);
        if (!built) return tl::unexpected(built.error());
        return (*built)->check();
    }

    static HttpsServer* server_;
    std::unique_ptr<platform::sim::SimMachine> machine_;
    config::testing::TempDir dir_;
    testing::FakeHost host_{dir_.path()};
    MinisignSigner signer_;
    UpdaterConfig config_;
    std::unique_ptr<HttpUpdaterPlugin> plugin_;
};

HttpsServer* UpdaterOverHttps::server_ = nullptr;

TEST_F(UpdaterOverHttps, CheckAnswers) {
    auto http = client();
    // `failure` set means the check must fail with that kind. Otherwise it must succeed, and an
    // empty `found` means that no update is offered.
    struct Case {
        const char* name;
        base::Json route;
        std::optional<std::string> found;
        std::optional<UpdaterErrorKind> failure;
    };
    // The running version is 3.3.0. Build metadata does not count in semantic version order, so
    // 3.3.0+7 is equal, and 3.3.0-rc.1 ranks below 3.3.0; neither is offered. A leading v is
    // accepted and stays in the reported version.
    const std::vector<Case> cases = {
        {"204", {{"status", 204}}, std::nullopt, std::nullopt},
        {"newer", manifest_route(manifest("3.4.0", "pkg")), "3.4.0", std::nullopt},
        {"newer with a v", manifest_route(manifest("v3.4.0", "pkg")), "v3.4.0", std::nullopt},
        {"equal", manifest_route(manifest("3.3.0", "pkg")), std::nullopt, std::nullopt},
        {"equal but for build metadata", manifest_route(manifest("3.3.0+7", "pkg")), std::nullopt, std::nullopt},
        {"pre-release of the running version", manifest_route(manifest("3.3.0-rc.1", "pkg")), std::nullopt, std::nullopt},
        {"older", manifest_route(manifest("3.2.9", "pkg")), std::nullopt, std::nullopt},
        {"503", {{"status", 503}, {"body", "busy"}}, std::nullopt, UpdaterErrorKind::NoUsableRelease},
        {"not a version", manifest_route(manifest("soon", "pkg")), std::nullopt, UpdaterErrorKind::InvalidVersion},
        {"not JSON", {{"status", 200}, {"body", "<html>"}}, std::nullopt, UpdaterErrorKind::ManifestUnreadable},
        {"no entry for this platform", manifest_route({{"version", "3.4.0"}, {"platforms", base::Json::object()}}),
         std::nullopt, UpdaterErrorKind::PlatformMissing},
        {"plain-HTTP download address", manifest_route(manifest("3.4.0", "pkg", "http://127.0.0.1/package")),
         std::nullopt, UpdaterErrorKind::InsecureTransport},
        {"manifest over the cap", manifest_route({{"version", "3.4.0"}, {"padding", std::string(5000, 'x')}}),
         std::nullopt, UpdaterErrorKind::ManifestUnreadable},
        {"valid manifest over the cap, chunked without a length", padded_chunked(manifest("3.4.0", "pkg"), 5000),
         std::nullopt, UpdaterErrorKind::ManifestUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({{kEndpointPath, c.route}});
        auto result = check(http);
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, *c.failure) << result.error().message;
        } else {
            ASSERT_TRUE(result) << result.error().message;
            // An assertion rather than an expectation: if a release were missing, the test must
            // stop here, before the lines below dereference it.
            ASSERT_EQ(result->has_value(), c.found.has_value());
            if (c.found) {
                EXPECT_EQ((*result)->version, *c.found);
                EXPECT_EQ((*result)->notes, "Fixes");
                EXPECT_EQ((*result)->download_url, server_->url("/package"));
            }
        }
    }
}

// Two problems that must reach the user as different issues: a service that answers with 503, and
// an endpoint whose address is not HTTPS. compute_update_offer() takes the plugin itself, so the
// test makes the plugin directly instead of calling updater().
TEST_F(UpdaterOverHttps, OfferShowsServiceProblemsAsIssues) {
    auto http = client();
    serve({{kEndpointPath, {{"status", 503}}}});
    plugin_ = std::make_unique<HttpUpdaterPlugin>(config_, http, machine_->installer(), host_);
    EXPECT_EQ(compute_update_offer(*plugin_).issue->code, UpdateIssueCode::ServiceUnavailable);

    // The new endpoint only takes effect through a new plugin, so one is built again below.
    config_.endpoints = {"http://127.0.0.1:9" + std::string(kEndpointTemplate)};
    plugin_ = std::make_unique<HttpUpdaterPlugin>(config_, http, machine_->installer(), host_);
    EXPECT_EQ(compute_update_offer(*plugin_).issue->code, UpdateIssueCode::UpdatesUnavailable);
}

TEST_F(UpdaterOverHttps, TransportsOtherThanVerifiedHttpsAreRefused) {
    auto http = client();
    // Both handlers accept everything, so a failure below comes from the transport and not from a
    // caller that stopped the transfer.
    const auto get = [&](platform::HttpClient& c, const std::string& url) {
        return c.get(url, {}, [](const platform::HttpHead&) { return true; }, [](auto) { return true; });
    };
    // The two redirects differ in the scheme of their target: the one to HTTPS has to be followed
    // through to /package, the one to plain HTTP refused.
    serve({{"/to-http", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/package"}}}}},
           {"/to-https", {{"status", 301}, {"headers", {{"Location", server_->url("/package")}}}}},
           {"/package", {{"status", 200}, {"body", "bytes"}}}});

    // The kind is what matters. An address that had been tried and found closed would give
    // Connect, as the last request to port 1 does; InsecureTransport shows that the scheme was the
    // reason.
    EXPECT_EQ(get(http, "http://127.0.0.1:9/package").error().kind, platform::HttpFailure::InsecureTransport);
    EXPECT_EQ(get(http, server_->url("/to-http")).error().kind, platform::HttpFailure::InsecureTransport);
    auto followed = get(http, server_->url("/to-https"));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);

    // Without the test CA, the server's certificate is from an unknown authority.
    platform::sim::CurlHttpClient system_trust{platform::HttpLimits{}};
    // An untrusted certificate is reported with the same kind as a port where nothing listens, so
    // callers cannot tell the two apart by kind.
    EXPECT_EQ(get(system_trust, server_->url("/package")).error().kind, platform::HttpFailure::Connect);
    EXPECT_EQ(get(http, "https://127.0.0.1:1/package").error().kind, platform::HttpFailure::Connect);

    // With the test CA this route would mean "no update", so the failure can only come from the
    // missing trust. It also shows the transport error passing through the updater and ending as a
    // ConnectionFailed issue.
    serve({{kEndpointPath, {{"status", 204}}}});
    auto unknown_ca = check(system_trust);
    ASSERT_FALSE(unknown_ca);
    EXPECT_EQ(update_issue_from_error(unknown_ca.error(), false).code, UpdateIssueCode::ConnectionFailed);
}

TEST_F(UpdaterOverHttps, StalledTransferTimesOut) {
    // The low-speed rule gets one second, while the connect limit stays at 30 s and so plays no
    // part once the server has answered.
    auto http = client(platform::HttpLimits{std::chrono::milliseconds(30'000), 1024, std::chrono::seconds(1)});
    serve({{"/slow", {{"status", 200}, {"body", std::string(4000, 'x')}, {"stall_after", 10}, {"stall_seconds", 20}}}});
    const auto start = std::chrono::steady_clock::now();
    auto result = http.get(server_->url("/slow"), {}, [](const auto&) { return true; }, [](auto) { return true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::HttpFailure::TimedOut) << result.error().message;
    // The bound lies below the 20 s stall and the 30 s connect limit, so a transfer that merely
    // waited for either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A server that announces a package of `announced` bytes and sends `sent` before the body ends.
class AnnouncingServer final : public platform::HttpClient {
public:
    AnnouncingServer(std::uint64_t announced, std::size_t sent) : announced_(announced), sent_(sent) {}
    tl::expected<platform::HttpHead, platform::HttpError> get(std::string_view, const std::vector<platform::HttpHeader>&,
                                                              const platform::HttpHeadHandler& on_head,
                                                              const platform::HttpChunkHandler& on_chunk) override {
        // The handler sees the announced length before any byte arrives, which is the moment when
        // a buffer could be reserved too large.
        const platform::HttpHead head{200, "OK", announced_};
        if (!on_head(head)) return tl::unexpected(platform::HttpError{platform::HttpFailure::Cancelled, "stopped"});
        const std::vector<std::uint8_t> piece(1000, 0x5a);
        // Sends pieces of 1000 bytes, the last one shorter if need be: 3000 bytes take three calls
        // and 5000 take five. The announced length has no influence on the loop.
        for (std::size_t done = 0; done < sent_; done += piece.size()) {
            const std::size_t n = std::min(piece.size(), sent_ - done);
            if (!on_chunk(std::span(piece.data(), n))) {
                return tl::unexpected(platform::HttpError{platform::HttpFailure::Cancelled, "stopped"});
            }
        }
        return head;
    }

private:
    std::uint64_t announced_;
    std::size_t sent_;
};

// The package's buffer follows the bytes that came, not the length a server announced: 300 MiB
// announced and 3 kB sent must not take 300 MiB.
TEST_F(UpdaterOverHttps, TheDownloadBufferGrowsWithTheBytesReceived) {
    // The fixture's cap of 64 KiB would refuse an announced 300 MiB at once, and the buffer would
    // never be tested. It must be raised before updater() builds from config_.
    config_.limits.max_package_bytes = 512u << 20;
    struct Case {
        std::uint64_t announced;
        std::size_t sent;
        std::size_t most_capacity;
    };
    const Case cases[] = {
        {300u << 20, 3000, 64 * 1024},
        {5000, 5000, 5000},  // a length that holds ends in a buffer of that length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        AnnouncingServer server(c.announced, c.sent);
        auto built = updater(server);
        ASSERT_TRUE(built) << built.error().message;
        // AnnouncingServer ignores the address, so nothing is fetched from the real server. The
        // signature can be empty because download() is called alone, without verify(). A body
        // shorter than announced still counts as a finished download at this step.
        auto package = (*built)->download(Release{"3.4.0", std::nullopt, std::nullopt, server_->url("/package"), ""},
                                          [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_TRUE(package) << package.error().message;
        EXPECT_EQ(package->bytes.size(), c.sent);
        // For 3000 bytes, 64 KiB leaves room for ordinary vector growth. For 5000 the bound equals
        // the size, and as capacity is never below size, it must be exactly 5000.
        EXPECT_LE(package->bytes.capacity(), c.most_capacity);
    }
}

// A peer that takes the connection but never answers the TLS handshake: only the connect
// time-out can end the request (curl's own would wait 300 s, and the low-speed rule here an hour).
TEST_F(UpdaterOverHttps, AHandshakeThatNeverCompletesEndsAtTheConnectTimeOut) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    // The system completes the connection; nobody accepts it, so nothing answers.
    ip::tcp::acceptor listener(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const std::string url = fmt::format("https://127.0.0.1:{}/package", listener.local_endpoint().port());

    // 300 ms is the connect limit and 3600 s the low-speed period, so the two cannot be confused
    // in the result.
    auto http = client(platform::HttpLimits{std::chrono::milliseconds(300), 1, std::chrono::seconds(3600)});
    // The request runs on its own thread so that the test can bound the wait. The future's
    // destructor still waits for the request, so if the assertion below fails, the test reports it
    // and ends only when get() returns.
    auto pending = std::async(std::launch::async, [&] {
        return http.get(url, {}, [](const auto&) { return true; }, [](auto) { return true; });
    });
    // A generous bound: the time-out is 0.3 s, and without it the request would last 300 s.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "no connect time-out";
    const auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::HttpFailure::TimedOut) << result.error().message;
}

// Runs the whole download command, from the check to the installer's launch. The state starts as
// StatusAvailable, and "u" is no address that could be fetched: the package is found through the
// manifest that each test serves.
class DownloadOverHttps : public UpdaterOverHttps {
protected:
    DownloadOverHttps() { state_.update_state->set(StatusAvailable{"3.4.0", std::nullopt, "u"}); }

    CommandResult<void> download(platform::HttpClient& http) {
        plugin_ = std::make_unique<HttpUpdaterPlugin>(config_, http, machine_->installer(), host_);
        UpdateServices services{state_, host_, *plugin_, machine_->files()};
        return download_update(services);
    }
    // Folders count as well as files, so a zero also rules out an empty folder left behind by an
    // installer that never ran. A temp folder that was never created counts as zero.
    std::size_t files_in_temp() const {
        const auto temp = machine_->installer().temp_folder();
        if (!std::filesystem::exists(temp)) return 0;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(temp)) ++count;
        return count;
    }

    UpdateAppState state_;
};

TEST_F(DownloadOverHttps, LaunchedFileIsTheVerifiedPackage) {
    auto http = client();
    std::string package(20'000, '\0');
    // Gives a pattern that uses every byte value, zero included: index 37 gives 259, which is
    // stored as 3. A JSON string cannot carry such bytes, so they are served through a body file.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
    const auto body = server_->write_body("package.exe", package);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked without a length" : "with a length");
        serve({{kEndpointPath, manifest_route(manifest("3.4.0", package))},
               {"/package", {{"status", 200}, {"body_file", body.string()}, {"chunked", chunked}}}});
        // The first round leaves StatusReady behind, so the second needs a fresh offer.
        state_.update_state->set(StatusAvailable{"3.4.0", std::nullopt, "u"});
        // The host keeps the events of both rounds. This count marks where the current round's
        // events begin.
        const std::size_t before = host_.progress_events().size();
        auto result = download(http);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(state_.update_state->get(), UpdateStatus(StatusReady{"3.4.0"}));
        const auto launches = machine_->installer().launches();
        ASSERT_FALSE(launches.empty());
        EXPECT_EQ(launches.back().filename(), "ostrelle-setup.exe");
        EXPECT_EQ(file_bytes(launches.back()), package);
        const auto events = host_.progress_events();
        ASSERT_GT(events.size(), before);
        // Without a length there is no total to take a percentage of, so each event must report 0.
        // With one, the last event must reach 100.
        if (chunked) {
            for (std::size_t i = before; i < events.size(); ++i) EXPECT_EQ(events[i].get<float>(), 0.0f);
        } else {
            EXPECT_EQ(events.back().get<float>(), 100.0f);
        }
    }
    // Each installer gets a folder of its own.
    const auto launches = machine_->installer().launches();
    // Both launched files have the same name, so only their folders can keep the second package
    // from replacing the first.
    EXPECT_NE(launches[0].parent_path(), launches[1].parent_path());
}

TEST_F(DownloadOverHttps, FailuresWriteAndStartNothing) {
    auto http = client();
    const std::string package = "the package";
    // `signature_of` is the content the manifest's signature is made over, whatever /package
    // sends. An empty `error` means that the download must fail but its text is not compared.
    struct Case {
        const char* name;
        base::Json package_route;
        std::string signature_of;
        std::string error;
    };
    // The first body differs from the signed one in its last letter only. The two cap cases reach
    // the same message by different ways: one announces 100,000 bytes but has a body of 11, the
    // other announces nothing and is stopped by the count of received bytes.
    const std::vector<Case> cases = {
        {"not the signed bytes", {{"status", 200}, {"body", "the packagE"}}, package, "Download failed: signature does not match the data"},
        {"404", {{"status", 404}, {"body", ""}}, package, "Download failed: Download request failed with status: 404 Not Found"},
        {"announced over the cap", {{"status", 200}, {"body", package}, {"content_length", 100'000}}, package,
         "Download failed: the package is larger than the limit of 65536 bytes"},
        {"chunked over the cap", {{"status", 200}, {"body", std::string(70'000, 'x')}, {"chunked", true}}, package,
         "Download failed: the package is larger than the limit of 65536 bytes"},
        {"redirected to plain HTTP", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/p"}}}}, package, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({{kEndpointPath, manifest_route(manifest("3.4.0", c.signature_of))}, {"/package", c.package_route}});
        // Each failure leaves StatusError behind, so the offer is restored before the next case.
        state_.update_state->set(StatusAvailable{"3.4.0", std::nullopt, "u"});
        auto result = download(http);
        ASSERT_FALSE(result);
        if (!c.error.empty()) {
            EXPECT_EQ(result.error(), c.error);
        }
        // The stored status must carry the very text the command returned, including in the case
        // whose text is not fixed above.
        EXPECT_EQ(state_.update_state->get(), UpdateStatus(StatusError{result.error()}));
    }
    // Launches, temp files and exits add up over the cases, so checking once after the loop covers
    // them all.
    EXPECT_TRUE(machine_->installer().launches().empty());
    EXPECT_EQ(files_in_temp(), 0u);
    EXPECT_TRUE(host_.exits().empty());
}

}  // namespace
}  // namespace ostrelle::update
