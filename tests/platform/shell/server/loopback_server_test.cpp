#include "platform/shell/server/loopback_server.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#ifndef _WIN32
#include "platform/sim/posix_probe.h"
#endif
#include "platform/shell/server/transport_module.h"
#include "platform/shell/server/bridge_client.h"

namespace ostrelle::platform::shell::server {
namespace {

using testing::BridgeClient;
using testing::http_request;
namespace http = testing::http;

// The core as the server sees it: answers "echo" with its arguments and the caller's label,
// "fail" with an error, and keeps "hold" calls until the test answers them.
class RecordingCore final : public BridgeCore {
public:
    // The command is recorded before it is answered, so a test that has received the reply also
    // finds the command in commands_. The mutex is held while reply runs; a reply that came back
    // into this class on the same thread would lock it twice.
    void invoke(const std::string& label, const std::string& command, base::Json args, ReplyFn reply) override {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        if (command == "echo") {
            reply(true, base::Json{{"label", label}, {"args", args}});
        } else if (command == "fail") {
            reply(false, "it failed");
        } else {
            // Every command other than "echo" and "fail" lands here, not just "hold". The moved
            // reply outlives this call and is answered later through take_held.
            held_.push_back(std::move(reply));
        }
        changed_.notify_all();
    }
    // There is one send_ for all windows: a new connection replaces the sender of the one before
    // it, whatever its label.
    void connected(const std::string& label, EventSendFn send) override {
        std::lock_guard lock(mutex_);
        connections_.push_back(label);
        send_ = std::move(send);
        changed_.notify_all();
    }
    // send_ stays in place, so that tests can check what a sender does after its connection has
    // ended.
    void disconnected(const std::string& label) override {
        std::lock_guard lock(mutex_);
        disconnections_.push_back(label);
        changed_.notify_all();
    }

    // The predicate runs with mutex_ held and so reads the public vectors directly; calling
    // connections() or another accessor in it would lock the mutex a second time. After ten
    // seconds the wait fails, but the assertion returns only from await, and the test body goes
    // on.
    template <class Pred>
    void await(Pred done) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(*this); }));
    }
    // The accessors return copies made under the lock, so a test can compare them while the server
    // keeps adding entries.
    std::vector<std::string> connections() { std::lock_guard l(mutex_); return connections_; }
    std::vector<std::string> disconnections() { std::lock_guard l(mutex_); return disconnections_; }
    std::vector<std::string> commands() { std::lock_guard l(mutex_); return commands_; }
    EventSendFn send() { std::lock_guard l(mutex_); return send_; }
    // Copies the reply and leaves the entry, so later indexes do not shift. An index that is not
    // held yet makes at() throw, so tests wait for the size of held_ first.
    ReplyFn take_held(std::size_t i) { std::lock_guard l(mutex_); return held_.at(i); }

    // Public for the predicates of await, which already hold the mutex.
    std::vector<std::string> connections_, disconnections_, commands_;
    std::vector<ReplyFn> held_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    EventSendFn send_;
};

class LoopbackServerTest : public ::testing::Test {
protected:
    // The server keeps a pointer to its page set, so the fixture holds the set it serves.
    void start(app::pages::PageSet pages, std::size_t max_message = kMaxBridgeMessage,
               std::size_t max_outbox = kMaxOutbox) {
        // The old server has to go before pages_ is assigned, since it would otherwise look at a
        // set that changes under it. The core is not reset: what it recorded from an earlier
        // server stays.
        server.reset();
        pages_ = pages;
        auto started = LoopbackServer::start({&pages_, &core, max_message, {}, max_outbox});
        // On failure server stays null. From SetUp this keeps the test body from running; a test
        // that calls start itself goes on after the failed assertion.
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        // Built anew on each start, as it holds the port of the server that runs now.
        host = fmt::format("127.0.0.1:{}", server->port());
    }
    void SetUp() override { start(app::pages::embedded_pages()); }

    std::string bridge_target(const std::string& token) const { return "/bridge?ow=" + token; }

    // A connected bridge client for a freshly registered window.
    std::unique_ptr<BridgeClient> connect(const std::string& label) {
        // Registering again gives the label a new token and ends the old one, so a second connect
        // for the same label leaves the first token useless. A failed open is reported, but the
        // client is still returned.
        auto client = std::make_unique<BridgeClient>();
        EXPECT_TRUE(client->open(server->port(), bridge_target(server->register_window(label)), host, server->origin()));
        return client;
    }

    // Members are destroyed in reverse order, so the server goes before the page set and the core
    // it has pointers to and can still report to while it ends.
    RecordingCore core;
    app::pages::PageSet pages_;
    std::unique_ptr<LoopbackServer> server;
    std::string host;
};

TEST_F(LoopbackServerTest, ServesPagesWithoutCrossOriginHeaders) {
    auto root = http_request(server->port(), http::verb::get, "/", host);
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_NE(root.body.find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_EQ(root.headers.count("Access-Control-Allow-Origin"), 0u);

    // A foreign Origin does not stop a plain page request. The missing allow header is what keeps
    // a browser from letting a script of that origin read the answer.
    auto guide = http_request(server->port(), http::verb::get, "/guide", host, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(guide.status, 200u);
    EXPECT_NE(guide.body.find("guide-app"), std::string::npos);
    EXPECT_EQ(guide.headers.count("Access-Control-Allow-Origin"), 0u);

    // A path with no file gets the main document with status 200, even below /assets, so a client
    // cannot tell a missing script by its status.
    const auto stale = http_request(server->port(), http::verb::get, "/assets/missing.js", host);
    EXPECT_EQ(stale.status, 200u);
    EXPECT_EQ(stale.body, root.body);

    auto transport = http_request(server->port(), http::verb::get, std::string(kTransportModulePath), host);
    EXPECT_EQ(transport.status, 200u);
    EXPECT_EQ(transport.headers["Content-Type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(transport.body, transport_module_source());
    EXPECT_NE(transport.body.find("export async function connect"), std::string::npos);
}

TEST_F(LoopbackServerTest, RefusesRequestsNotNamingThisServer) {
    const std::string port = std::to_string(server->port());
    for (const std::string& bad_host : std::vector<std::string>{"localhost:" + port, "127.0.0.1", "evil.example", "127.0.0.1:" + port + "0", ""}) {
        EXPECT_EQ(http_request(server->port(), http::verb::get, "/", bad_host).status, 403u) << bad_host;
    }
    EXPECT_EQ(http_request(server->port(), http::verb::post, "/", host).status, 405u);
    // The bridge path without an upgrade is answered with "upgrade required", not with a page.
    EXPECT_EQ(http_request(server->port(), http::verb::get, "/bridge", host).status, 426u);
}

TEST_F(LoopbackServerTest, DamagedStreamGets500AndALogLine) {
    static constexpr std::array<std::uint8_t, 4> kGarbage{0xff, 0xff, 0xff, 0xff};
    // The lookup finds this file, so the request gets as far as its stream and ends with 500, not
    // with the 404 of a missing page. The arrays are static because the fixture destroys the
    // server only after this body has returned.
    static const std::array kFiles{app::pages::PageFile{"/index.html", app::pages::FileKind::Html, 10, kGarbage}};
    server.reset();
    start(app::pages::PageSet{kFiles});
    logging::LogCapture log;
    EXPECT_EQ(http_request(server->port(), http::verb::get, "/", host).status, 500u);
    EXPECT_EQ(log.count(logging::Level::Error, "ostrelle::shell::server", "Failed to serve page file"), 1u);
}

TEST_F(LoopbackServerTest, NoMainDocumentGets404) {
    // Without "/index.html" there is nothing to fall back to, so an unknown path becomes a real
    // 404 that names the path.
    static const std::array kFiles{app::pages::PageFile{"/guide.html", app::pages::FileKind::Html, 0, {}}};
    server.reset();
    start(app::pages::PageSet{kFiles});
    const auto missing = http_request(server->port(), http::verb::get, "/nothing", host);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "asset not found: /nothing");
}

TEST_F(LoopbackServerTest, UpgradeNeedsHostOriginAndALiveToken) {
    const std::string token = server->register_window("main");
    const std::string stale = server->register_window("guide");
    server->register_window("guide");  // the first guide token dies with this one
    const std::string gone = server->register_window("driver");
    server->unregister_window("driver");
    struct Case {
        const char* what;
        std::string target;
        std::string host;
        std::optional<std::string> origin;
        unsigned status;
    };
    const std::string origin = server->origin();
    // Each case departs from a valid request in one place, so its status can be put down to that
    // one check. Refusals of host, origin or token give 403; only a wrong path gives 404.
    const std::vector<Case> cases{
        {"wrong host", bridge_target(token), "localhost:" + std::to_string(server->port()), origin, 403},
        {"foreign origin", bridge_target(token), host, std::string("http://evil.example"), 403},
        {"origin of another port", bridge_target(token), host, std::string("http://127.0.0.1:1"), 403},
        {"no origin", bridge_target(token), host, std::nullopt, 403},
        {"no token", "/bridge", host, origin, 403},
        {"unknown token", bridge_target("00000000000000000000000000000000"), host, origin, 403},
        {"replaced token", bridge_target(stale), host, origin, 403},
        {"unregistered window", bridge_target(gone), host, origin, 403},
        {"other path", "/socket?ow=" + token, host, origin, 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::upgrade_status(server->port(), c.target, c.host, c.origin), c.status) << c.what;
    }
    // A refused upgrade must not be announced to the core.
    EXPECT_TRUE(core.connections().empty());

    // The refused attempts above used this same token with a wrong host or origin, and they have
    // not used it up.
    BridgeClient good;
    EXPECT_TRUE(good.open(server->port(), bridge_target(token), host, origin));
    // The client's handshake can be complete before the core hears of it, hence the wait before
    // the comparison.
    core.await([](RecordingCore& c) { return c.connections_.size() == 1; });
    EXPECT_EQ(core.connections(), std::vector<std::string>{"main"});
}

TEST_F(LoopbackServerTest, OneConnectionPerWindowUntilItCloses) {
    const std::string token = server->register_window("main");
    auto first = std::make_unique<BridgeClient>();
    ASSERT_TRUE(first->open(server->port(), bridge_target(token), host, server->origin()));
    core.await([](RecordingCore& c) { return c.connections_.size() == 1; });
    EXPECT_TRUE(server->connected("main"));

    // The token is valid here, so the answer is a conflict (409) and not the 403 of a bad token.
    // The first connection keeps its place.
    EXPECT_EQ(testing::upgrade_status(server->port(), bridge_target(token), host, server->origin()), 409u);

    first->close();
    // close() returns on the client's side; the server is ready for the checks below once the core
    // has heard of the end.
    core.await([](RecordingCore& c) { return c.disconnections_.size() == 1; });
    EXPECT_EQ(core.disconnections(), std::vector<std::string>{"main"});
    EXPECT_FALSE(server->connected("main"));
    // The sender kept from the closed connection reports false instead of taking the event.
    EXPECT_FALSE(core.send()("late", nullptr));

    // Closing frees the window but does not end its token: the same one opens the next connection,
    // as a page that reloads needs.
    BridgeClient again;
    EXPECT_TRUE(again.open(server->port(), bridge_target(token), host, server->origin()));
}

TEST_F(LoopbackServerTest, CallsCarryTheTokensLabelAndRepliesTheirIds) {
    auto widget = connect("widget");
    // The arguments claim the window "main", but the label comes from the token the connection was
    // opened with, so the core sees "widget". The claim is passed through as plain data.
    widget->send(R"({"id":1,"cmd":"echo","args":{"window":"main","x":2}})");
    EXPECT_EQ(widget->receive(), R"({"id":1,"ok":{"label":"widget","args":{"window":"main","x":2}}})");
    // An id is any JSON number and comes back as it was sent, so 2.5 stays 2.5. Leaving out "args"
    // is allowed.
    widget->send(R"({"id":2.5,"cmd":"fail"})");
    EXPECT_EQ(widget->receive(), R"({"id":2.5,"err":"it failed"})");
    // Null arguments reach the core as an empty object, so a command can count on an object.
    widget->send(R"({"id":3,"cmd":"echo","args":null})");
    EXPECT_EQ(widget->receive(), R"({"id":3,"ok":{"label":"widget","args":{}}})");
}

TEST_F(LoopbackServerTest, BadMessagesGetAnErrorAndTheConnectionStays) {
    auto main = connect("main");
    struct Case {
        const char* message;
        const char* reply_prefix;
    };
    // The reply carries the id as soon as it could be read as a number: a message with id 7 and no
    // "cmd" is answered to 7, while the string "7" gives null. The first case lists only a prefix,
    // since the parser's own text follows it.
    const Case cases[] = {
        {"not json", R"({"id":null,"err":"invalid message: )"},
        {"[1,2]", R"({"id":null,"err":"invalid message: not an object"})"},
        {R"({"cmd":"echo"})", R"({"id":null,"err":"invalid message: \"id\" must be a number"})"},
        {R"({"id":"7","cmd":"echo"})", R"({"id":null,"err":"invalid message: \"id\" must be a number"})"},
        {R"({"id":7})", R"({"id":7,"err":"invalid message: \"cmd\" must be a string"})"},
        {R"({"id":8,"cmd":"echo","args":[1]})", R"({"id":8,"err":"invalid message: \"args\" must be an object"})"},
    };
    for (const auto& c : cases) {
        main->send(c.message);
        // rfind with position 0 looks at the start only, so a result of 0 means that the reply
        // begins with the prefix.
        EXPECT_EQ(main->receive().rfind(c.reply_prefix, 0), 0u) << c.message;
    }
    // All six were refused before the core was called.
    EXPECT_EQ(core.commands().size(), 0u);
    main->send(R"({"id":9,"cmd":"echo"})");
    EXPECT_EQ(main->receive(), R"({"id":9,"ok":{"label":"main","args":{}}})");
}

TEST_F(LoopbackServerTest, RepliesGoOutAsTheyCompleteAndEventsInTheirOrder) {
    auto main = connect("main");
    core.await([](RecordingCore& c) { return c.connections_.size() == 1; });
    main->send(R"({"id":1,"cmd":"hold"})");
    main->send(R"({"id":2,"cmd":"hold"})");
    // take_held(1) below needs both calls to be held, and index 1 to be the call with id 2, which
    // holds because calls reach the core in the order they were sent.
    core.await([](RecordingCore& c) { return c.held_.size() == 2; });

    // The later call is answered first, and its reply does not wait for the earlier one.
    core.take_held(1)(true, "second");
    EXPECT_EQ(main->receive(), R"({"id":2,"ok":"second"})");
    const auto send = core.send();
    EXPECT_TRUE(send("mute-changed", true));
    EXPECT_TRUE(send("audio-level", 0.5));
    // Sent after the two events and received after them: replies and events share one order per
    // connection. The error value may be an object as well as a text.
    core.take_held(0)(false, base::Json{{"code", "x"}});
    EXPECT_EQ(main->receive(), R"({"event":"mute-changed","payload":true})");
    EXPECT_EQ(main->receive(), R"({"event":"audio-level","payload":0.5})");
    EXPECT_EQ(main->receive(), R"({"id":1,"err":{"code":"x"}})");
}

TEST_F(LoopbackServerTest, AMessageOverTheLimitClosesTheConnection) {
    server.reset();
    start(app::pages::embedded_pages(), 1024);
    auto main = connect("main");
    // The message around the filler is 37 characters long, so the filler is 1024 - 37 = 987 and
    // the whole message exactly 1024 bytes, which is still accepted.
    const std::string filler(1024 - std::string(R"({"id":1,"cmd":"echo","args":{"a":""}})").size(), 'x');
    main->send(R"({"id":1,"cmd":"echo","args":{"a":")" + filler + R"("}})");
    EXPECT_EQ(main->receive().rfind(R"({"id":1,"ok":)", 0), 0u);

    // One more "x" makes 1025 bytes, the smallest message over the limit.
    main->send(R"({"id":2,"cmd":"echo","args":{"a":")" + filler + R"(x"}})");
    testing::beast::error_code error;
    main->receive(&error);
    EXPECT_TRUE(error);
    EXPECT_EQ(main->close_reason().code, testing::websocket::close_code::too_big);
    core.await([](RecordingCore& c) { return c.disconnections_.size() == 1; });
    // Only the first message was handed on; the one that was too long never became a call.
    EXPECT_EQ(core.commands().size(), 1u);
}

TEST_F(LoopbackServerTest, StopTellsTheCoreAndLaterSendsFail) {
    auto main = connect("main");
    core.await([](RecordingCore& c) { return c.connections_.size() == 1; });
    server->stop();
    // No wait is needed here: stop returns only after disconnected has been called.
    EXPECT_EQ(core.disconnections(), std::vector<std::string>{"main"});
    EXPECT_FALSE(core.send()("after", nullptr));
}

// At exit the connection ends while its replies are still being written to a page that does not
// read them; the write in flight must keep its message, and the stop returns only once the core has
// heard that the page is gone.
TEST_F(LoopbackServerTest, StopWithUnreadRepliesInFlight) {
    server.reset();
    // The echoes come to about 16 MiB that nobody reads. The 64 MiB outbox holds them, so the
    // connection is still alive, with writes pending, when stop is called.
    start(app::pages::embedded_pages(), kMaxBridgeMessage, 64u * 1024 * 1024);
    auto main = connect("main");
    const std::string filler(1024 * 1024, 'x');
    constexpr std::size_t kCalls = 16;
    for (std::size_t i = 0; i < kCalls; ++i) {
        // Doubled braces are literal ones in a format string; the two single pairs take the id and
        // the filler.
        main->send(fmt::format(R"({{"id":{},"cmd":"echo","args":{{"a":"{}"}}}})", i, filler));
    }
    // The core holds its mutex until a reply has been passed on, so once this sees 16 commands,
    // all 16 replies are with the server.
    core.await([&](RecordingCore& c) { return c.commands_.size() == kCalls; });
    server->stop();
    EXPECT_EQ(core.disconnections(), std::vector<std::string>{"main"});
}

TEST_F(LoopbackServerTest, APageThatStopsReadingLosesLevelEventsFirstThenTheConnection) {
    constexpr std::size_t kLimit = 64 * 1024;
    server.reset();
    start(app::pages::embedded_pages(), kMaxBridgeMessage, kLimit);
    auto main = connect("main");
    core.await([](RecordingCore& c) { return c.connections_.size() == 1; });
    const auto send = core.send();
    const std::string level(2048, '5');
    // Far more than the socket's buffers hold while nobody reads.
    constexpr std::size_t kEvents = 20000;
    // About 40 MB go into an outbox of 64 KiB, yet each send reports true: a level event that is
    // dropped for lack of room does not count as a failed send.
    for (std::size_t i = 0; i < kEvents; ++i) ASSERT_TRUE(send("audio-level", level));
    ASSERT_TRUE(send("mute-changed", true));

    std::size_t levels = 0;
    // Reads up to the event that must be kept. Everything before it has to be a level event, and a
    // read error would mean that the flood had ended the connection.
    for (;;) {
        testing::beast::error_code error;
        const std::string text = main->receive(&error);
        ASSERT_FALSE(error) << error.message();
        if (text == R"({"event":"mute-changed","payload":true})") break;
        ASSERT_NE(text.find("audio-level"), std::string::npos) << text;
        ++levels;
    }
    // Fewer levels than were sent proves that some were dropped, and the empty list below that
    // this was enough to keep the connection.
    EXPECT_LT(levels, kEvents);
    EXPECT_TRUE(core.disconnections().empty());

    // Events that must not be lost cannot be dropped: the connection ends instead.
    const std::string big(2048, 'm');
    // The first false ends the loop early, but the check is the wait that follows it.
    for (std::size_t i = 0; i < kEvents; ++i) {
        if (!send("devices-changed", big)) break;
    }
    core.await([](RecordingCore& c) { return c.disconnections_.size() == 1; });
    ASSERT_FALSE(server->connected("main"));
    // What was already on its way can still be read; reading on until an error shows that the
    // close reaches the page.
    testing::beast::error_code error;
    while (!error) main->receive(&error);
}

#ifndef _WIN32
// With no file descriptor left the acceptor fails at once, again and again while the connection
// waits: one line for the burst, and serving goes on once descriptors are free.
TEST_F(LoopbackServerTest, AcceptFailuresAreLoggedOncePerBurst) {
    logging::LogCapture log;
    boost::asio::io_context io;
    std::vector<testing::tcp::socket> clients;
    // The sockets are opened while descriptors are still to be had, because connect on an open
    // socket needs no new one.
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(io);
        clients.back().open(testing::tcp::v4());
    }
    platform::sim::probe::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    const testing::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), server->port());
    // The system completes these connections from the listen queue, so connect succeeds even
    // though the server cannot accept them yet.
    for (auto& client : clients) client.connect(endpoint);
    constexpr std::string_view kFailed = "Page server failed to accept a connection";
    // Waits for the first warning, at most 1000 times 10 ms, that is ten seconds.
    for (int i = 0; i < 1000 && log.count(logging::Level::Warn, "ostrelle::shell::server", kFailed) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Long enough for a loop without a pause to fail many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The request below needs a descriptor of its own in this process, so they must be free again
    // first.
    exhausted.restore();

    EXPECT_EQ(http_request(server->port(), http::verb::get, "/", host).status, 200u);
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle::shell::server", kFailed), 1u);
    EXPECT_EQ(log.count(logging::Level::Info, "ostrelle::shell::server", "Page server accepts connections again"), 1u);
}
#endif

TEST_F(LoopbackServerTest, IdleHttpConnectionsAreCapped) {
    boost::asio::io_context io;
    std::vector<testing::tcp::socket> idle;
    const testing::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), server->port());
    // The "<=" opens one connection more than the cap allows.
    for (std::size_t i = 0; i <= kMaxHttpConnections; ++i) {
        idle.emplace_back(io);
        idle.back().connect(endpoint);
    }
    // The oldest is closed for the newest; a bounded wait, so that a server that keeps it fails.
    char byte = 0;
    // Stays empty if the read never ends, which sets a server that kept the connection apart from
    // one that closed it.
    std::optional<testing::beast::error_code> ended;
    idle.front().async_read_some(boost::asio::buffer(&byte, 1),
                                 [&](testing::beast::error_code ec, std::size_t) { ended = ec; });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended.has_value());
    // End of file means an orderly close, not a reset.
    EXPECT_EQ(*ended, boost::asio::error::eof);
    EXPECT_EQ(http_request(server->port(), http::verb::get, "/", host).status, 200u);
}

TEST_F(LoopbackServerTest, PageUrlCarriesTheTokenOnlyInTheFragment) {
    // Without a registered window there is no token, and so no address.
    EXPECT_EQ(server->page_url("main", "index.html"), std::nullopt);
    const std::string token = server->register_window("main");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(server->register_window("guide"), token);
    // The token stands after the "#", a part that browsers do not send to the server, so it stays
    // out of the page request itself.
    EXPECT_EQ(server->page_url("main", "index.html"), server->origin() + "/index.html#ow=" + token);
}

}  // namespace
}  // namespace ostrelle::platform::shell::server
