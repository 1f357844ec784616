// The browser front end between the real loopback server and the real shell core on the simulated
// desktop: a page connects with the token of the window the core opened, calls the core's services,
// its window facts come back as the core's window events, and a page gone for 2 s hides the window.
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/browser/browser_front_end.h"
#include "platform/shell/browser/sink_tap.h"
#include "platform/shell/server/bridge_client.h"
#include "platform/shell/server/loopback_server.h"
#include "platform/shell/shell_core.h"
#include "platform/shell/sim/sim_desktop.h"

namespace ostrelle::platform::shell::browser {
namespace {

using namespace std::chrono_literals;

// Records the addresses the core's windows were opened at; no browser starts.
class AddressBook final : public BrowserLauncher {
public:
    ShellResult<std::unique_ptr<BrowserProcess>> launch(const BrowserLaunch& launch) override {
        {
            std::lock_guard lock(mutex_);
            urls_[launch.label] = launch.url;
        }
        opened_.notify_all();
        return std::unique_ptr<BrowserProcess>(std::make_unique<Page>());
    }
    std::string await_url(const std::string& label) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(opened_.wait_for(lock, 10s, [&] { return urls_.count(label) != 0; }));
        return urls_[label];
    }

private:
    struct Page final : BrowserProcess {
        bool running() override { return true; }
        void terminate() override {}
        bool has_native_window() const override { return false; }
        NativeWindowHandle find_window(const std::string&) override { return nullptr; }
        bool show(bool) override { return false; }
        bool focus() override { return false; }
        bool minimize(bool) override { return false; }
        bool set_position(PhysicalPosition) override { return false; }
        bool set_topmost(bool) override { return false; }
        bool set_title(const std::string&) override { return false; }
        bool start_dragging() override { return false; }
    };
    std::mutex mutex_;
    std::condition_variable opened_;
    std::map<std::string, std::string> urls_;
};

TEST(BrowserFrontEndWithCore, APageTalksToTheCoreThroughItsWindowsToken) {
    auto book = std::make_shared<AddressBook>();
    auto desktop = std::make_shared<SinkTap>(std::make_shared<sim::SimDesktop>());
    base::ManualClock clock;
    auto front = std::make_shared<BrowserFrontEnd>(FrontEndOptions{book, "/profiles", [desktop] { return desktop->sink(); }, &clock});
    auto server = server::LoopbackServer::start({&app::pages::embedded_pages(), front.get(), server::kMaxBridgeMessage, {}});
    ASSERT_TRUE(server);

    ShellCoreOptions options;
    options.context = build_context();
    options.desktop = desktop;
    options.windows = front;
    options.app_data_dir = "/tmp/ostrelle-front-end-test";
    auto core = ShellCore::create(std::move(options));
    front->attach(**server, *core);

    std::promise<void> ready;
    std::thread loop([&] {
        core->run({}, [&](App&) -> ShellStatus {
            ready.set_value();
            return {};
        });
    });
    ready.get_future().wait();

    // The core opens "main" (declared visible) through the front end.
    const std::string url = book->await_url("main");
    const std::string token = url.substr(url.find("#ow=") + 4, 32);
    testing::BridgeClient page;
    ASSERT_TRUE(page.open((*server)->port(), "/bridge?ow=" + token, fmt::format("127.0.0.1:{}", (*server)->port()),
                          (*server)->origin()));
    EXPECT_EQ(page.receive(), R"({"event":"shell://window-title","payload":"Ostrelle"})");

    page.send(R"({"id":1,"cmd":"shell:window.label","args":{}})");
    EXPECT_EQ(page.receive(), R"({"id":1,"ok":"main"})");
    page.send(R"({"id":2,"cmd":"shell:window.set_position","args":{"x":1,"y":2}})");
    EXPECT_EQ(page.receive(), R"({"id":2,"err":"Command shell:window.set_position not allowed by ACL"})");

    // What the browser told the page reaches the core's model and comes back as its window event.
    page.send(R"({"id":3,"cmd":"shell:window.moved","args":{"x":30,"y":40}})");
    std::vector<std::string> heard{page.receive(), page.receive()};
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{R"({"event":"shell://window-moved","payload":{"x":30,"y":40}})", R"({"id":3,"ok":null})"}));
    page.send(R"({"id":4,"cmd":"shell:window.outer_position","args":{}})");
    EXPECT_EQ(page.receive(), R"({"id":4,"ok":{"x":30,"y":40}})");

    // The person closes the browser window: 2 s later the core hears a close request, and with no
    // handler keeping it the window goes.
    page.close();
    auto main = core->window("main");
    ASSERT_TRUE(main);
    for (int i = 0; i < 200 && (*server)->connected("main"); ++i) std::this_thread::sleep_for(10ms);
    front->tick(clock.now() + 1s);
    EXPECT_TRUE(*main->is_visible());
    // The server counts the window unconnected a moment before the front end hears of it.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        front->tick(clock.now() + 2s);
        std::promise<bool> visible;
        ASSERT_TRUE(core->run_on_main_thread([&] { visible.set_value(*main->is_visible()); }));
        closed = !visible.get_future().get();
        if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);

    core->end_loop(0);
    loop.join();
    (*server)->stop();
}

}  // namespace
}  // namespace ostrelle::platform::shell::browser
