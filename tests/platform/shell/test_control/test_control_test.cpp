/*
 * Drives a simulated desktop over a loopback HTTP server, the way an outside test driver would,
 * and checks both directions of that control. Requests go through the routes of the control object
 * to a target built on the desktop, and what the desktop then reports lands in a recording sink as
 * short strings that the tests compare. A JSON file carries the port, the token and the URLs of
 * opened windows, so a driver can find the running program. The fixture sets this up in a fixed
 * order: the desktop, the hooks, the target, the control, the server, and last the file, which
 * needs the port the server got.
 */
#include "platform/shell/test_control/test_control.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/browser/browser_front_end.h"
#include "platform/shell/server/bridge_client.h"
#include "platform/shell/server/window_tokens.h"
#include "platform/shell/sim/sim_desktop.h"

namespace ostrelle::platform::shell::test_control {
namespace {

using testing::http_request;
namespace http = testing::http;

// Keeps close requests, tray clicks and menu choices, as one text line each in order of arrival,
// and drops the other events. A test can therefore compare the whole list and also prove that
// nothing extra happened.
struct RecordingSink final : NativeSink {
    void window_focus_changed(const std::string&, bool) override {}
    void window_moved(const std::string&, PhysicalPosition) override {}
    void window_resized(const std::string&, std::uint32_t, std::uint32_t) override {}
    void window_minimized_changed(const std::string&, bool) override {}
    void window_close_requested(const std::string& label) override { push("close-requested " + label); }
    void window_gone(const std::string&) override {}
    void window_handle_changed(const std::string&, NativeWindowHandle) override {}
    // The button is written as its enum number, so a right click on the tray "main" reads "tray
    // main 1".
    void tray_event(const TrayEvent& e) override { push(fmt::format("tray {} {}", e.tray_id, static_cast<int>(e.button))); }
    void menu_item_chosen(const std::string& item, const std::string& tray, const std::string&) override { push("menu " + tray + " " + item); }
    void monitors_changed(std::vector<MonitorInfo>) override {}
    void session_ending() override {}
    // The lock keeps the list whole when events are pushed from more than one thread.
    void push(std::string fact) {
        std::lock_guard lock(mutex);
        facts.push_back(std::move(fact));
    }
    std::mutex mutex;
    std::vector<std::string> facts;
};

// Answers each invoke at once with success and null, since these tests need a core to attach but
// none of its results.
struct NullCore final : BridgeCore {
    void invoke(const std::string&, const std::string&, base::Json, ReplyFn reply) override { reply(true, nullptr); }
    void connected(const std::string&, EventSendFn) override {}
    void disconnected(const std::string&) override {}
};

// Members are destroyed in reverse order of declaration, so the server goes before the front end,
// the control and the target that it was started with. Keep the server declared after them.
class TestControlTest : public ::testing::Test {
protected:
    TestControlTest() {
        desktop.attach(sink);
        // The icon is 2 by 2 pixels at 4 bytes each, hence 16 bytes. One menu item is enabled and
        // one disabled, so that both outcomes of a menu choice can be tested.
        desktop.add_tray("main", RgbaImage{2, 2, std::vector<std::uint8_t>(16)}, "Ostrelle",
                         Menu{{{"quit", "Quit", true, std::nullopt}, {"off", "Unavailable", false, std::nullopt}}}, false);
        // Only this hook is given a body here; the driver installation hook stays unset, and a
        // test relies on the error that follows.
        hooks.start_recording_application = [this] {
            recording = true;
            return ShellStatus{};
        };
        target = make_sim_desktop_target(desktop, hooks);
        control = std::make_unique<TestControl>(file, *target);
        // The routes come from the control, so it has to exist before the server starts.
        auto started = server::LoopbackServer::start({&app::pages::embedded_pages(), &front, server::kMaxBridgeMessage, control->routes()});
        EXPECT_TRUE(started);
        server = std::move(*started);
        // The server already holds a pointer to the front end, which in turn can be attached only
        // once the server exists.
        front.attach(*server, core);
        EXPECT_TRUE(control->publish(server->port()));
        host = fmt::format("127.0.0.1:{}", server->port());
    }
    ~TestControlTest() override { std::filesystem::remove(file); }

    // Without a token argument the valid one is sent; a test passes its own to be refused.
    testing::HttpResult post(const std::string& path, const std::string& body, std::optional<std::string> token = std::nullopt) {
        return http_request(server->port(), http::verb::post, "/__control/" + path, host,
                            {{"Authorization", "Bearer " + token.value_or(control->token())}, {"Content-Type", "application/json"}}, body);
    }
    // Expects status 200 itself, so callers look only at the parsed body.
    base::Json get(const std::string& path) {
        auto result = http_request(server->port(), http::verb::get, "/__control/" + path, host,
                                   {{"Authorization", "Bearer " + control->token()}});
        EXPECT_EQ(result.status, 200u) << result.body;
        return *base::parse_json(result.body);
    }
    base::Json file_content() {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return *base::parse_json(text.str());
    }

    // The random part of the name keeps tests that run at the same time from sharing a file.
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("ostrelle-control-" + server::random_token() + ".json");
    sim::SimDesktop desktop;
    RecordingSink sink;
    ProgramHooks hooks;
    bool recording = false;
    std::unique_ptr<TestControlTarget> target;
    std::unique_ptr<TestControl> control;
    NullCore core;
    base::ManualClock clock;
    browser::BrowserFrontEnd front{{nullptr, "/profiles", [this] { return &sink; }, &clock}};
    std::unique_ptr<server::LoopbackServer> server;
    std::string host;
};

TEST_F(TestControlTest, TheFileNamesTheServerAndTheWindowsAndOnlyItsOwnerReadsIt) {
    using std::filesystem::perms;
    // Masking with all permission bits leaves out special ones such as set-user-ID; what remains
    // must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(file).permissions() & perms::all, perms::owner_read | perms::owner_write);
    auto content = file_content();
    EXPECT_EQ(content["port"], server->port());
    EXPECT_EQ(content["token"], control->token());
    // With no window opened yet the entry is an empty object, not null or absent.
    EXPECT_EQ(content["windows"], base::Json::object());

    // Windows opened under test control are recorded, not started in a browser.
    browser::BrowserFrontEnd recorded({control->launcher(), "/profiles", [this] { return &sink; }, &clock});
    recorded.attach(*server, core);
    WindowConfig config;
    config.page = "index.html";
    recorded.open("main", "index.html", config);
    const std::string url = file_content()["windows"]["main"];
    // Searching backwards from position 0 can match only at the start, so this checks a prefix:
    // the recorded URL may carry more after the page address.
    EXPECT_EQ(url.rfind(*server->page_url("main", "index.html"), 0), 0u) << url;
    EXPECT_EQ(get("windows")["main"], url);
}

// A browser that notes what it was asked to open and whether it was ended.
struct NotingBrowser final : browser::BrowserLauncher {
    // The end flag is shared with the launcher, so a test can still read it after the front end
    // has destroyed the process object. The window operations all report false, as there is no
    // native window.
    struct Process final : browser::BrowserProcess {
        explicit Process(std::shared_ptr<bool> flag) : ended(std::move(flag)) {}
        bool running() override { return !*ended; }
        void terminate() override { *ended = true; }
        bool has_native_window() const override { return false; }
        NativeWindowHandle find_window(const std::string&) override { return nullptr; }
        bool show(bool) override { return false; }
        bool focus() override { return false; }
        bool minimize(bool) override { return false; }
        bool set_position(PhysicalPosition) override { return false; }
        bool set_topmost(bool) override { return false; }
        bool set_title(const std::string&) override { return false; }
        bool start_dragging() override { return false; }
        std::shared_ptr<bool> ended;
    };
    ShellResult<std::unique_ptr<browser::BrowserProcess>> launch(const browser::BrowserLaunch& launch) override {
        launches.push_back(launch);
        ended.push_back(std::make_shared<bool>(false));
        return std::unique_ptr<browser::BrowserProcess>(std::make_unique<Process>(ended.back()));
    }
    // Both lists grow together, so launch number n belongs to flag number n.
    std::vector<browser::BrowserLaunch> launches;
    std::vector<std::shared_ptr<bool>> ended;
};

TEST_F(TestControlTest, WithABrowserEachWindowIsRecordedAndOpensThereAtItsSizeAndGoesWithIt) {
    auto browser = std::make_shared<NotingBrowser>();
    browser::BrowserFrontEnd shown({control->launcher(browser), "/profiles", [this] { return &sink; }, &clock});
    shown.attach(*server, core);
    WindowConfig config;
    config.inner_width = 400;
    config.inner_height = 800;
    config.position = PhysicalPosition{30, 40};
    shown.open("main", "index.html", config);
    ASSERT_EQ(browser->launches.size(), 1u);
    EXPECT_EQ(browser->launches[0].url, file_content()["windows"]["main"]);
    EXPECT_EQ(browser->launches[0].width, 400u);
    EXPECT_EQ(browser->launches[0].height, 800u);
    EXPECT_EQ(browser->launches[0].position, (PhysicalPosition{30, 40}));

    // Hiding ends the browser process, and showing starts a second one, which is why the launch
    // count rises to 2 and the second flag is checked after the stop.
    shown.hide("main");
    EXPECT_TRUE(*browser->ended[0]);
    shown.show("main");
    ASSERT_EQ(browser->launches.size(), 2u);
    EXPECT_EQ(browser->launches[1].url, file_content()["windows"]["main"]);
    shown.stop();
    EXPECT_TRUE(*browser->ended[1]);
}

TEST_F(TestControlTest, ControlNeedsTheBearerToken) {
    EXPECT_EQ(http_request(server->port(), http::verb::get, "/__control/state", host).status, 401u);
    // The tray exists, so with a valid token this click would reach the sink; the empty list at
    // the end shows it did not.
    EXPECT_EQ(post("tray/click", R"({"tray":"main"})", std::string(32, '0')).status, 401u);
    EXPECT_EQ(http_request(server->port(), http::verb::get, "/__desktop", host).status, 401u);
    // The desktop page takes its token from the query instead of a header, and a wrong one is
    // refused there too.
    EXPECT_EQ(http_request(server->port(), http::verb::get, "/__desktop?token=" + std::string(32, '0'), host).status, 401u);
    const auto page = http_request(server->port(), http::verb::get, "/__desktop?token=" + control->token(), host);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("Simulated desktop"), std::string::npos);
    EXPECT_TRUE(sink.facts.empty());
}

TEST_F(TestControlTest, DrivesTheDesktopAndReadsWhatTheProgramShowed) {
    EXPECT_EQ(post("tray/click", R"({"tray":"main","button":"right"})").status, 200u);
    EXPECT_EQ(post("tray/menu", R"({"tray":"main","item":"quit"})").status, 200u);
    const auto disabled = post("tray/menu", R"({"tray":"main","item":"off"})");
    EXPECT_EQ(disabled.status, 400u);
    EXPECT_EQ(post("tray/click", R"({"tray":"other"})").status, 400u);
    EXPECT_EQ(post("window/close", R"({"label":"main"})").status, 200u);
    // Three facts from five requests: the disabled item and the unknown tray were answered with
    // 400 and left no trace.
    EXPECT_EQ(sink.facts, (std::vector<std::string>{"tray main 1", "menu main quit", "close-requested main"}));

    // The answer is posted before the dialog opens, and the dialog then returns it.
    EXPECT_EQ(post("dialogs/answer", R"({"answer":false})").status, 200u);
    EXPECT_EQ(desktop.message_dialog({"Remove", "Sure?", DialogKind::Warning, DialogButtons::OkCancel, "", ""}), false);
    ASSERT_TRUE(desktop.notify("Ostrelle", "Still running").has_value());
    const auto state = get("state");
    EXPECT_EQ(state["notifications"], base::Json::parse(R"([{"title":"Ostrelle","body":"Still running"}])"));
    EXPECT_EQ(state["dialogs"][0]["kind"], "warning");
    // Index 1 is the "off" item, the second in the menu the fixture added.
    EXPECT_EQ(state["models"]["trays"]["main"]["menu"][1]["enabled"], false);

    EXPECT_EQ(post("recording/start", "").status, 200u);
    EXPECT_TRUE(recording);
    const auto missing = post("driver/install", "");
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body, R"({"error":"the program does not offer driver installation"})");
    // A body that cannot be parsed gives 400, while an unknown path gives 404 even with valid
    // JSON.
    EXPECT_EQ(post("tray/click", "not json").status, 400u);
    EXPECT_EQ(post("nothing", "{}").status, 404u);
}

}  // namespace
}  // namespace ostrelle::platform::shell::test_control
