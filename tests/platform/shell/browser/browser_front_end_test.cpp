/*
 * Runs a BrowserFrontEnd with fakes around it: a launcher that starts no browser, a sink that
 * writes window facts down as text, and a core that answers calls at once. A test opens a window,
 * plays its page by calling connected, invoke and disconnected directly, and then reads what
 * reached the fakes. The loopback server is a real one, and launched addresses are compared with
 * those it gives out. Time comes from a manual clock, so tests of timed effects advance the clock
 * first and then call tick.
 */
#include "platform/shell/browser/browser_front_end.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/server/loopback_server.h"

namespace ostrelle::platform::shell::browser {
namespace {

using namespace std::chrono_literals;

// What the front end did to the browsers it started.
struct Journal {
    std::vector<BrowserLaunch> launches;
    std::vector<std::string> calls;
    // The flags are read at the moment of a call, so flipping one in mid-test also changes
    // browsers already started. This one is also the result that FakeProcess returns from its
    // window operations.
    bool native = false;       // the platform gives native windows
    bool ended = false;        // every started browser has ended by itself
    bool title_shown = false;  // the native window shows the one-time title
    bool fail_launch = false;
};

// Writes into the fixture's Journal by reference and ends its entries with the window's label, so
// several browsers can share one list and still be told apart.
class FakeProcess final : public BrowserProcess {
public:
    FakeProcess(Journal& journal, std::string label) : journal_(journal), label_(std::move(label)) {}
    bool running() override { return !terminated_ && !journal_.ended; }
    void terminate() override {
        // A second terminate adds no entry, and running stays false from the first one on,
        // whatever the journal's flags say.
        if (!terminated_) journal_.calls.push_back("terminate " + label_);
        terminated_ = true;
    }
    bool has_native_window() const override { return journal_.native; }
    NativeWindowHandle find_window(const std::string& marker) override {
        journal_.calls.push_back("find " + label_);
        // The search is logged before this check, so failed attempts show up in calls too. Once
        // title_shown is set, a marker such as "ostrelle-1" is found, while a plain title such as
        // "Ostrelle" is not.
        if (!journal_.title_shown || marker.rfind("ostrelle-", 0) != 0) return nullptr;
        // Only being non-null matters here: the fakes never dereference the handle, and the sink
        // records just whether there is one.
        return reinterpret_cast<NativeWindowHandle>(0x1234);
    }
    bool show(bool visible) override { return note(visible ? "show" : "hide"); }
    bool focus() override { return note("focus"); }
    bool minimize(bool minimized) override { return note(minimized ? "minimize" : "restore"); }
    bool set_position(PhysicalPosition p) override { return note(fmt::format("position {},{}", p.x, p.y)); }
    bool set_topmost(bool on_top) override { return note(on_top ? "topmost" : "not-topmost"); }
    bool set_title(const std::string& title) override { return note("title " + title); }
    bool start_dragging() override { return note("drag"); }

private:
    bool note(const std::string& what) {
        // Moving "widget" to 850,944 is logged as "position 850,944 widget".
        journal_.calls.push_back(what + " " + label_);
        return journal_.native;
    }
    Journal& journal_;
    std::string label_;
    bool terminated_ = false;
};

class FakeLauncher final : public BrowserLauncher {
public:
    explicit FakeLauncher(Journal& journal) : journal_(journal) {}
    ShellResult<std::unique_ptr<BrowserProcess>> launch(const BrowserLaunch& launch) override {
        // Refused before the push below, so launches holds successful starts alone.
        if (journal_.fail_launch) return tl::unexpected(std::string("no browser"));
        journal_.launches.push_back(launch);
        return std::unique_ptr<BrowserProcess>(std::make_unique<FakeProcess>(journal_, launch.label));
    }

private:
    Journal& journal_;
};

// Keeps facts in order of arrival, so comparing the whole list catches extra or misordered reports
// as well as absent ones. Tray, menu, monitor and session callbacks are dropped and leave no
// trace.
struct RecordingSink final : NativeSink {
    void window_focus_changed(const std::string& l, bool f) override { facts.push_back(fmt::format("focus {} {}", l, f)); }
    void window_moved(const std::string& l, PhysicalPosition p) override { facts.push_back(fmt::format("moved {} {},{}", l, p.x, p.y)); }
    void window_resized(const std::string& l, std::uint32_t w, std::uint32_t h) override { facts.push_back(fmt::format("resized {} {}x{}", l, w, h)); }
    void window_minimized_changed(const std::string& l, bool m) override { facts.push_back(fmt::format("minimized {} {}", l, m)); }
    void window_close_requested(const std::string& l) override { facts.push_back("close-requested " + l); }
    void window_gone(const std::string& l) override { facts.push_back("gone " + l); }
    void window_handle_changed(const std::string& l, NativeWindowHandle h) override { facts.push_back(fmt::format("handle {} {}", l, h != nullptr)); }
    void tray_event(const TrayEvent&) override {}
    void menu_item_chosen(const std::string&, const std::string&, const std::string&) override {}
    void monitors_changed(std::vector<MonitorInfo>) override {}
    void session_ending() override {}
    std::vector<std::string> facts;
};

// Replies before invoke returns, so a test can count the replies right after its calls without
// waiting.
struct ForwardingCore final : BridgeCore {
    void invoke(const std::string& label, const std::string& command, base::Json, ReplyFn reply) override {
        calls.push_back(label + " " + command);
        reply(true, nullptr);
    }
    void connected(const std::string& label, EventSendFn) override { calls.push_back("connected " + label); }
    void disconnected(const std::string& label) override { calls.push_back("disconnected " + label); }
    std::vector<std::string> calls;
};

class BrowserFrontEndTest : public ::testing::Test {
protected:
    // The server and the front end need each other, so they are joined in two steps: the server
    // starts with a pointer to the front end, then attach hands the server and the core to the
    // front end. Both steps are done before a test body opens its first window.
    BrowserFrontEndTest() {
        auto started = server::LoopbackServer::start({&app::pages::embedded_pages(), &front, server::kMaxBridgeMessage, {}});
        EXPECT_TRUE(started);
        server = std::move(*started);
        front.attach(*server, core);
    }

    WindowConfig config(const std::string& page, bool closable = true) {
        WindowConfig c;
        c.page = page;
        c.title = "Ostrelle";
        c.inner_width = 420;
        c.inner_height = 300;
        c.closable = closable;
        return c;
    }

    // The page of `label` connects; returns the events sent to it.
    std::shared_ptr<std::vector<std::string>> connect(const std::string& label) {
        // Shared by the callback and the caller, so events sent after this function returns still
        // land in the list the test holds.
        auto sent = std::make_shared<std::vector<std::string>>();
        front.connected(label, [sent](std::string_view event, const base::Json& payload) {
            sent->push_back(fmt::format("{} {}", event, base::dump_json(payload)));
            return true;
        });
        return sent;
    }

    Journal journal;
    RecordingSink sink;
    ForwardingCore core;
    base::ManualClock clock;
    // Declared after the journal, sink, core and clock it refers to, so it is destroyed before
    // them.
    BrowserFrontEnd front{{std::make_shared<FakeLauncher>(journal), "/profiles", [this] { return &sink; }, &clock}};
    // The last member is destroyed first, while the front end whose address the server was given
    // still exists.
    std::unique_ptr<server::LoopbackServer> server;
};

TEST_F(BrowserFrontEndTest, OpensTheWindowsPageWithItsTokenAndOwnProfile) {
    // The two page names differ on purpose: the address must follow the argument of open, not the
    // page in the config.
    front.open("main", "index.html", config("ignored.html"));
    ASSERT_EQ(journal.launches.size(), 1u);
    const auto& launch = journal.launches[0];
    EXPECT_EQ(launch.profile, std::filesystem::path("/profiles/main"));
    EXPECT_EQ(launch.width, 420u);
    EXPECT_EQ(launch.height, 300u);
    // The rest of the marker after "ostrelle-" differs from launch to launch, so the address is
    // compared by its beginning; rfind from position 0 is a starts-with test.
    const std::string prefix = *server->page_url("main", "index.html") + "&wt=ostrelle-";
    EXPECT_EQ(launch.url.rfind(prefix, 0), 0u) << launch.url;
}

TEST_F(BrowserFrontEndTest, PageFactsGoToTheSinkAndCallsToTheCore) {
    front.open("widget", "widget.html", config("widget.html", false));
    std::vector<std::string> replies;
    auto reply = [&](bool ok, base::Json value) { replies.push_back(fmt::format("{} {}", ok, base::dump_json(value))); };
    front.invoke("widget", std::string(page_fact::kFocusChanged), {{"focused", true}}, reply);
    front.invoke("widget", std::string(page_fact::kMoved), {{"x", -20}, {"y", 40}}, reply);
    front.invoke("widget", std::string(page_fact::kResized), {{"width", 300}, {"height", 90}}, reply);
    // A negative width must not reach the sink, yet the call is still answered: five calls give
    // five replies but three facts and one call to the core.
    front.invoke("widget", std::string(page_fact::kResized), {{"width", -1}, {"height", 90}}, reply);
    front.invoke("widget", "get_widget_config", base::Json::object(), reply);
    EXPECT_EQ(sink.facts, (std::vector<std::string>{"focus widget true", "moved widget -20,40", "resized widget 300x90"}));
    EXPECT_EQ(core.calls, std::vector<std::string>{"widget get_widget_config"});
    EXPECT_EQ(replies.size(), 5u);
}

TEST_F(BrowserFrontEndTest, APageGoneForTwoSecondsIsAClosedWindow) {
    front.open("main", "index.html", config("index.html"));
    front.open("widget", "widget.html", config("widget.html", false));
    connect("main");
    connect("widget");
    front.disconnected("main");
    front.disconnected("widget");

    // One millisecond short of the two-second limit, so neither page may be reported yet.
    clock.advance(1999ms);
    front.tick(clock.now());
    EXPECT_TRUE(sink.facts.empty());

    // The main page comes back in time (a reload): nothing to report for it.
    connect("main");
    // Now exactly 2000 ms since both disconnects, which shows that the limit itself counts as
    // gone.
    clock.advance(1ms);
    front.tick(clock.now());
    EXPECT_EQ(sink.facts, std::vector<std::string>{"gone widget"});  // the widget cannot be closed
    EXPECT_NE(std::find(journal.calls.begin(), journal.calls.end(), "terminate widget"), journal.calls.end());

    front.disconnected("main");
    clock.advance(2s);
    front.tick(clock.now());
    EXPECT_EQ(sink.facts, (std::vector<std::string>{"gone widget", "gone main", "close-requested main"}));
    // A much later tick must not report the same closed window again.
    front.tick(clock.now() + 10s);
    EXPECT_EQ(sink.facts.size(), 3u);
}

TEST_F(BrowserFrontEndTest, ABrowserThatEndsBeforeItsPageConnectsIsGone) {
    front.open("main", "index.html", config("index.html"));
    // A page that has not connected yet is no reason to report while its browser still runs.
    front.tick(clock.now());
    EXPECT_TRUE(sink.facts.empty());
    journal.ended = true;
    // The clock has not moved since open: an ended browser is reported at the next tick, without
    // the two-second wait.
    front.tick(clock.now());
    EXPECT_EQ(sink.facts, (std::vector<std::string>{"gone main", "close-requested main"}));

    // Cleared so that the failed launch is the sole cause of the next report. Such a window ends
    // with a close request too, though no process ever existed for it.
    journal.ended = false;
    journal.fail_launch = true;
    front.open("guide", "guide.html", config("guide.html"));
    front.tick(clock.now());
    EXPECT_EQ(sink.facts.back(), "close-requested guide");
}

TEST_F(BrowserFrontEndTest, WithoutNativeWindowsHidingClosesAndShowingOpensAgain) {
    front.open("guide", "guide.html", config("guide.html"));
    auto sent = connect("guide");
    // With no native window to search for, the page gets its real title as soon as it connects.
    EXPECT_EQ(*sent, std::vector<std::string>{"shell://window-title \"Ostrelle\""});
    const std::string first_url = journal.launches.at(0).url;

    front.hide("guide");
    // Checked without a tick in between: hide itself ends the browser and reports the window gone.
    EXPECT_EQ(sink.facts, std::vector<std::string>{"gone guide"});
    EXPECT_EQ(journal.calls.back(), "terminate guide");
    // Its page's disconnect is expected: no close request follows.
    front.disconnected("guide");
    front.tick(clock.now() + 5s);
    EXPECT_EQ(sink.facts, std::vector<std::string>{"gone guide"});

    // No browser is running at this point, so the title has to be remembered until the next page
    // connects.
    front.set_title("guide", "Ostrelle Setup");
    front.show("guide");
    ASSERT_EQ(journal.launches.size(), 2u);
    EXPECT_NE(journal.launches[1].url, first_url);
    // The server now gives an address with a new token, which therefore cannot be found in the
    // first launch's address.
    EXPECT_EQ(first_url.find(*server->page_url("guide", "guide.html")), std::string::npos) << "the old token died";
    sent = connect("guide");
    EXPECT_EQ(*sent, std::vector<std::string>{"shell://window-title \"Ostrelle Setup\""});
}

TEST_F(BrowserFrontEndTest, NativeWindowsAreFoundByTheirOneTimeTitle) {
    journal.native = true;
    auto c = config("widget.html", false);
    // Topmost and position need a window to act on, so they are expected after the search
    // succeeds, not at open.
    c.always_on_top = true;
    c.position = PhysicalPosition{850, 944};
    front.open("widget", "widget.html", c);
    auto sent = connect("widget");
    EXPECT_TRUE(sent->empty()) << "the page keeps its one-time title until its window is found";
    // Sending this title now would replace the marker the search depends on; it is held back and
    // sent once the window is found.
    front.set_title("widget", "Widget");
    EXPECT_TRUE(sent->empty());

    front.tick(clock.now());
    EXPECT_TRUE(sink.facts.empty());
    journal.title_shown = true;
    front.tick(clock.now());
    EXPECT_EQ(sink.facts, std::vector<std::string>{"handle widget true"});
    EXPECT_EQ(*sent, std::vector<std::string>{"shell://window-title \"Widget\""});
    // The earlier entries are searches, whose number is not what this test is about, so just the
    // last two are compared.
    const std::vector<std::string> applied{journal.calls.end() - 2, journal.calls.end()};
    EXPECT_EQ(applied, (std::vector<std::string>{"topmost widget", "position 850,944 widget"}));

    front.hide("widget");
    front.show("widget");
    front.focus("widget");
    EXPECT_EQ(journal.calls.back(), "focus widget");
    // Hide, show and focus are the last three entries, so hide is third from the end. The single
    // launch below proves that hiding kept the browser running.
    EXPECT_EQ(*(journal.calls.end() - 3), "hide widget");
    EXPECT_EQ(journal.launches.size(), 1u);
}

}  // namespace
}  // namespace ostrelle::platform::shell::browser
