/*
 * Runs a ShellCore against a simulated desktop and simulated windows and checks its loop, state,
 * worker pool, events, bridge services, windows and tray. TestShell runs the loop on a thread of
 * its own: start begins it, settle waits until queued work is done, and join or stop waits for its
 * end and gives the exit code. Handlers run on that loop, so tests set them before start and read
 * what they recorded after settle or join, or under a mutex. Page connections are stood in for by
 * PageLog, whose sender the core calls with events, and by call, which makes a bridge call and
 * waits for the answer.
 */
#include "platform/shell/shell_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/shell/sim/test_shell.h"

namespace ostrelle::platform::shell {
namespace {

using sim::TestShell;

// Records what reaches one page connection.
struct PageLog {
    // Guards events and open, since the core may send from several threads.
    std::mutex mutex;
    std::vector<std::pair<std::string, base::Json>> events;
    // Setting this to false makes the sender report failure, as a page that has gone away would.
    bool open = true;
    // The function returned keeps a pointer to this log, so the log must stay in place for as long
    // as the core may call it.
    EventSendFn sender() {
        return [this](std::string_view event, const base::Json& payload) {
            std::lock_guard lock(mutex);
            if (!open) return false;
            events.emplace_back(std::string(event), payload);
            return true;
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [name, unused] : events) out.push_back(name);
        return out;
    }
};

// Calls through the bridge and waits for the single answer.
struct Answer {
    bool ok = false;
    base::Json value;
    int count = 0;
};
Answer call(ShellCore& core, const std::string& label, const std::string& command,
            base::Json args = base::Json::object()) {
    // The promise is shared because it can only be moved, while the reply function has to be
    // copyable and may be called after invoke has returned. A second answer to the same call would
    // make set_value throw.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    core.invoke(label, command, std::move(args), [answer](bool ok, base::Json value) {
        answer->set_value(Answer{ok, std::move(value), 1});
    });
    // Waits without a time limit, so a call that is never answered hangs the test instead of
    // failing it.
    return future.get();
}

// The label matters as much as the hidden state: services are granted by window label, and
// "widget" has grants that other windows lack.
WindowConfig hidden_widget() {
    WindowConfig config;
    config.label = "widget";
    config.page = "widget.html";
    config.visible = false;
    return config;
}

TEST(ShellLoop, ExitRequestsReachTheRunHandlerAndOnlyUnpreventedOnesEnd) {
    TestShell shell;
    std::vector<std::string> seen;  // loop thread only until join
    std::atomic<int> requests{0};
    shell.start([&](App&, RunEvent& event) {
        switch (event.kind) {
            case RunEvent::Kind::Ready: seen.push_back("ready"); break;
            case RunEvent::Kind::Exit: seen.push_back("exit"); break;
            case RunEvent::Kind::ExitRequested: {
                // A request without a code is held back and leaves the counter alone. The first
                // exit(7) finds 0 and is held back too, raising it to 1; the second finds 1 and is
                // let through.
                auto code = event.exit_request->code();
                seen.push_back(code ? "request " + std::to_string(*code) : "request none");
                // The first request with a code and every one without a code are held back.
                if (!code || requests++ == 0) event.exit_request->prevent_exit();
                break;
            }
        }
    });
    shell.core->request_exit(std::nullopt);
    shell.app().exit(7);
    // Both requests have to be handled before the next line can show that the loop survived them.
    shell.settle();
    EXPECT_TRUE(shell.app().run_on_main_thread([] {}).has_value());  // still running
    shell.app().exit(7);
    EXPECT_EQ(shell.join(), 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "request none", "request 7", "request 7", "exit"}));
    // Once the loop has ended, new work is turned away with an error instead of being queued for
    // ever.
    EXPECT_FALSE(shell.app().run_on_main_thread([] {}).has_value());
}

TEST(ShellLoop, SetupRunsOnTheLoopAndItsFailureEndsWithCodeOne) {
    TestShell shell;
    std::vector<std::string> seen;
    bool setup_on_loop = false;
    shell.start(
        [&](App&, RunEvent& event) {
            // Anything but Exit is recorded as "other", so a Ready or an exit request would show
            // up in the comparison below.
            seen.push_back(event.kind == RunEvent::Kind::Exit ? "exit" : "other");
        },
        [&](App& app) -> ShellStatus {
            setup_on_loop = app.on_main_thread();
            // A setup error ends the loop with code 1, and its text stays available from the core.
            // The Exit event is still delivered.
            return tl::unexpected(std::string("Failed to create app data directory"));
        });
    EXPECT_EQ(shell.join(), 1);
    EXPECT_TRUE(setup_on_loop);
    EXPECT_EQ(seen, std::vector<std::string>{"exit"});  // no Ready after a failed setup
    EXPECT_EQ(shell.core->setup_error(), "Failed to create app data directory");
}

TEST(ShellLoop, SessionEndAndRestartDeliverExitWithoutARequest) {
    {
        TestShell shell;
        int requests = 0, exits = 0;
        shell.start([&](App&, RunEvent& event) {
            // The comparison adds 0 or 1, so these are plain counts of the two kinds.
            requests += event.kind == RunEvent::Kind::ExitRequested;
            exits += event.kind == RunEvent::Kind::Exit;
        });
        // The end of the session cannot be refused, so the handler gets Exit at once with no
        // request before it.
        shell.desktop->end_session();
        EXPECT_EQ(shell.join(), 0);
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(exits, 1);
        EXPECT_TRUE(shell.desktop->self_starts().empty());
    }
    {
        // This part builds the core by hand, because it needs a lock and a restart hook of its
        // own, and runs the loop on the test's thread.
        auto desktop = std::make_shared<sim::SimDesktop>();
        std::vector<std::string> order;
        ShellCoreOptions options;
        options.context = build_context();
        options.desktop = desktop;
        options.args = {"--minimized"};
        // Writes into the same list as the other steps, which makes their order visible. It holds
        // a reference, so the list is declared before the core.
        struct Lock final : SingleInstance {
            explicit Lock(std::vector<std::string>& log) : log_(log) {}
            void release() override { log_.push_back("lock released"); }
            std::vector<std::string>& log_;
        };
        options.single_instance = std::make_shared<Lock>(order);
        options.before_restart = [&] { order.push_back("before restart"); };
        auto core = ShellCore::create(std::move(options));
        std::thread worker;
        // Returns when the loop has ended; until then this thread is the loop thread.
        int code = core->run(
            [&](App&, RunEvent& event) {
                if (event.kind == RunEvent::Kind::Exit) order.push_back("exit event");
            },
            [&](App& app) -> ShellStatus {
                // Restart is asked for from another thread, as a worker of the program might do.
                // The reference to app stays valid because the thread is joined while the core
                // still exists.
                worker = std::thread([&app] { app.restart(); });
                return {};
            });
        // Joined before the list and the desktop are read, so both threads are done with them.
        worker.join();
        EXPECT_EQ(code, 0);
        // The lock has to be released before the new process starts, or that process would find
        // the program already running.
        EXPECT_EQ(order, (std::vector<std::string>{"exit event", "lock released", "before restart"}));
        // The new start gets the arguments this one was given.
        EXPECT_EQ(desktop->self_starts(), std::vector<std::vector<std::string>>{{"--minimized"}});
    }
}

TEST(ShellLoop, ClosuresRunInOrderOnTheLoopThreadAndAThrowDoesNotEndIt) {
    TestShell shell;
    shell.start();
    std::vector<int> order;
    std::atomic<bool> all_on_loop{true};
    for (int i = 0; i < 5; ++i) {
        // The index is captured by value, because the closure runs later, when the loop variable
        // has moved on.
        ASSERT_TRUE(shell.app().run_on_main_thread([&, i] {
            if (!shell.app().on_main_thread()) all_on_loop = false;
            order.push_back(i);
            // The throw comes after the entry is made, so 2 is in the list, and 3 and 4 prove that
            // the loop went on.
            if (i == 2) throw std::runtime_error("boom");
        }));
    }
    shell.settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(all_on_loop);
    EXPECT_FALSE(shell.app().on_main_thread());
}

struct Counter {
    int value = 0;
};

TEST(ShellState, OneValuePerTypeAndTheFirstRegistrationStays) {
    TestShell shell;
    EXPECT_EQ(shell.app().try_state<Counter>(), nullptr);
    auto first = std::make_shared<Counter>(Counter{1});
    shell.app().manage(first);
    // A second value of the same type is ignored and does not replace the first; a value of
    // another type has its own place.
    shell.app().manage(std::make_shared<Counter>(Counter{2}));
    shell.app().manage(std::make_shared<std::string>("other type"));
    // Compares pointers, so it must be the same object and not just an equal one.
    EXPECT_EQ(shell.app().try_state<Counter>(), first);
    EXPECT_EQ(*shell.app().try_state<std::string>(), "other type");
}

TEST(ShellRuntime, BlockingErrorsBecomeTextsAndWorkersSurviveThrows) {
    TestShell shell;
    auto& runtime = shell.app().runtime();
    // The exception does not reach the caller: run_blocking returns it as an error with the text
    // of what().
    auto failed = runtime.run_blocking([] { throw std::runtime_error("device vanished"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "device vanished");
    EXPECT_TRUE(runtime.run_blocking([] {}));

    std::promise<void> ran;
    // An int is no std::exception, so a handler for that class alone would miss it, and an
    // exception that leaves a thread ends the process. The next job shows that the pool is still
    // working.
    runtime.spawn([] { throw 42; });
    runtime.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A blocking job may wait on another blocking job without starving the pool.
    std::promise<void> inner;
    // The outer job keeps its worker while it waits for the inner one. If the inner job could only
    // run on a worker that is itself waiting, this would never return.
    EXPECT_TRUE(runtime.run_blocking([&] {
        auto status = shell.app().runtime().run_blocking([&] { inner.set_value(); });
        // Turns a failure of the inner job into one of the outer, so that a single check covers
        // both.
        if (!status) throw std::runtime_error(status.error());
    }));
}

TEST(ShellEvents, PendingEventsAreKeptPerWindowUpToTheCapWithoutLevels) {
    TestShell shell;
    auto& app = shell.app();
    // No page is connected yet, so the event is kept; emit_to reports success all the same.
    ASSERT_TRUE(app.emit_to("main", "first", 0));
    for (int i = 0; i < 70; ++i) {
        // The two level events are not kept. If they were, they would take up most of the places
        // and push out events that matter.
        ASSERT_TRUE(app.emit_to("main", "audio-level", 0.5));
        ASSERT_TRUE(app.emit_to("main", "noise-metrics", base::Json::object()));
        ASSERT_TRUE(app.emit_to("main", "devices-changed", i));
    }
    ASSERT_TRUE(app.emit_to("guide", "guide-opened", nullptr));
    shell.core->sink().window_focus_changed("guide", true);  // a window fact: not kept

    PageLog main;
    // Hands over the kept events before it returns. Of the 71 that could be kept, "first" and 0 to
    // 69, the newest 64 remain, so the list starts at 6 and ends at 69.
    shell.core->connected("main", main.sender());
    ASSERT_EQ(main.events.size(), kMaxPendingEvents);
    EXPECT_EQ(main.events.front().first, "devices-changed");  // the oldest ("first", 0..5) dropped
    EXPECT_EQ(main.events.front().second, 6);
    EXPECT_EQ(main.events.back().second, 69);

    // Connected: everything goes straight through, levels included; other windows stay apart.
    ASSERT_TRUE(app.emit_to("main", "audio-level", 0.25));
    // The guide window has no page yet, so its copy is kept behind "guide-opened" and arrives when
    // that page connects.
    ASSERT_TRUE(app.emit_all("mute-changed", true));
    EXPECT_EQ(main.names().back(), "mute-changed");
    // The index just behind the kept events: the first one sent straight through.
    EXPECT_EQ(main.events[kMaxPendingEvents].first, "audio-level");

    PageLog guide;
    shell.core->connected("guide", guide.sender());
    EXPECT_EQ(guide.names(), (std::vector<std::string>{"guide-opened", "mute-changed"}));

    // A page that went away: its events wait for the next page of the window.
    shell.core->disconnected("main");
    ASSERT_TRUE(app.emit_to("main", "main-window-shown", nullptr));
    // Succeeds but leaves nothing behind, since a level is worthless to a page that connects
    // later.
    ASSERT_TRUE(app.emit_to("main", "audio-level", 0.1));
    {
        std::lock_guard lock(main.mutex);
        main.open = false;  // a send that fails also counts as gone
    }
    PageLog reloaded;
    shell.core->connected("main", reloaded.sender());
    EXPECT_EQ(reloaded.names(), std::vector<std::string>{"main-window-shown"});
}

TEST(ShellEvents, AFailedSendKeepsTheEventForTheNextConnection) {
    TestShell shell;
    PageLog page;
    shell.core->connected("widget", page.sender());
    {
        std::lock_guard lock(page.mutex);
        page.open = false;
    }
    // The core still takes the page for connected and tries its sender. The false it gets back
    // does not become an error for the caller; the event is kept instead.
    ASSERT_TRUE(shell.app().emit_to("widget", "widget-visibility-changed", true));
    PageLog next;
    shell.core->connected("widget", next.sender());
    EXPECT_EQ(next.names(), std::vector<std::string>{"widget-visibility-changed"});
}

TEST(ShellBridge, ShellServicesAreGrantedPerWindow) {
    TestShell shell;
    shell.start();
    // The widget window is made here, so that the refusals and successes below come from its
    // grants and not from a missing window.
    auto widget = shell.app().create_window(hidden_widget());
    ASSERT_TRUE(widget);

    // Even the main window may not move itself; the same service works for the widget below.
    auto refused = call(*shell.core, "main", "shell:window.set_position", {{"x", 1}, {"y", 2}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Command shell:window.set_position not allowed by ACL");
    // Opening an address is granted to the main window alone among these four.
    for (const char* label : {"guide", "driver", "widget"}) {
        auto answer = call(*shell.core, label, "shell:opener.open_url", {{"url", "https://example.com"}});
        EXPECT_EQ(answer.value, "Command shell:opener.open_url not allowed by ACL") << label;
    }
    EXPECT_EQ(call(*shell.core, "widget", "shell:window.set_focus").value,
              "Command shell:window.set_focus not allowed by ACL");
    // A service that does not exist gets the same refusal as one that is not granted, so the
    // answer does not tell the two apart.
    EXPECT_EQ(call(*shell.core, "main", "shell:no.such_service").value,
              "Command shell:no.such_service not allowed by ACL");

    // Negative coordinates are valid, as a monitor can lie to the left of the first one.
    auto moved = call(*shell.core, "widget", "shell:window.set_position", {{"x", -40}, {"y", 944}});
    EXPECT_TRUE(moved.ok);
    EXPECT_EQ(*(*widget)->outer_position(), (PhysicalPosition{-40, 944}));
    // A position must be made of whole numbers; 1.5 is refused, and the text names the argument at
    // fault.
    auto bad = call(*shell.core, "widget", "shell:window.set_position", {{"x", 1.5}, {"y", 0}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `x`")) << bad.value;

    EXPECT_EQ(call(*shell.core, "guide", "shell:app.version").value, "3.3.0");
    EXPECT_EQ(call(*shell.core, "driver", "shell:window.label").value, "driver");
    EXPECT_EQ(call(*shell.core, "main", "shell:window.is_visible").value, true);
    EXPECT_EQ(call(*shell.core, "guide", "shell:window.is_visible").value, false);
}

TEST(ShellBridge, OpenerAndDialogServicesOfTheMainPage) {
    TestShell shell;
    shell.start();
    EXPECT_TRUE(call(*shell.core, "main", "shell:opener.open_url", {{"url", "https://example.com/help"}}).ok);
    // The service is granted to this page, but the address itself is checked too: a file address
    // is refused.
    auto refused = call(*shell.core, "main", "shell:opener.open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(refused.ok);
    // A good address does not help when the call also names a program to open it with.
    auto with = call(*shell.core, "main", "shell:opener.open_url",
                     {{"url", "https://example.com"}, {"with", "cmd.exe"}});
    EXPECT_FALSE(with.ok);
    // The refused calls never reached the desktop.
    EXPECT_EQ(shell.desktop->opened_urls(), std::vector<std::string>{"https://example.com/help"});

    // Serves one dialog only: the first message below is answered with false and gives the cancel
    // label, the second finds nothing queued and gives the OK label.
    shell.desktop->queue_dialog_answer(false);
    base::Json options = {{"message", "Remove the driver?"}, {"title", "Ostrelle"}, {"kind", "warning"},
                          {"okLabel", "Remove"}, {"cancelLabel", "Keep"}};
    EXPECT_EQ(call(*shell.core, "main", "shell:dialog.message", options).value, "Keep");
    EXPECT_EQ(call(*shell.core, "main", "shell:dialog.message", options).value, "Remove");
    auto dialogs = shell.desktop->dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::Warning);
    EXPECT_EQ(dialogs[0].ok_label, "Remove");
}

TEST(ShellBridge, ProgramCommandsRunOnTheLoopAndUnknownOnesAreNotFound) {
    TestShell shell;
    std::atomic<bool> on_loop{false};
    // The handler's result says whether it took the call. After true the reply is the handler's
    // business; after false the core answers that the command was not found.
    shell.core->set_invoke_handler([&](Invocation call) {
        if (call.command != "get_state") return false;
        on_loop = call.app->on_main_thread();
        call.reply.resolve({{"caller", call.label}, {"window", call.window->label()}});
        return true;
    });
    shell.start();
    // The handler needs a window to work with, so the core refuses this call itself.
    auto answer = call(*shell.core, "widget-less", "get_state");
    EXPECT_FALSE(answer.ok);  // no such window: no call
    auto state = call(*shell.core, "guide", "get_state");
    EXPECT_TRUE(state.ok);
    EXPECT_EQ(state.value, (base::Json{{"caller", "guide"}, {"window", "guide"}}));
    EXPECT_TRUE(on_loop);
    // Names must match in full: "get_stat" is not taken for "get_state".
    auto missing = call(*shell.core, "main", "get_stat");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Command get_stat not found");
}

TEST(ShellWindows, CloseRequestsHiddenEventsAndReopening) {
    TestShell shell;
    std::mutex mutex;
    std::vector<std::string> events;
    // Runs on the loop thread while the test's thread goes on, hence the mutex around the list.
    shell.core->set_window_event_handler([&](Window& window, const WindowEvent& event) {
        std::lock_guard lock(mutex);
        switch (event.kind) {
            case WindowEvent::Kind::CloseRequested:
                events.push_back("close " + window.label());
                if (window.label() == "main") {
                    (void)window.hide();
                    // Keeps the main window alive, now hidden. Without this call the request would
                    // destroy it, as happens to "driver" below.
                    event.prevent_close();
                }
                break;
            case WindowEvent::Kind::Hidden: events.push_back("hidden " + window.label()); break;
            case WindowEvent::Kind::Shown: events.push_back("shown " + window.label()); break;
            case WindowEvent::Kind::Destroyed: events.push_back("destroyed " + window.label()); break;
            default: break;
        }
    });
    shell.start();
    shell.settle();
    EXPECT_TRUE(shell.windows->is_shown("main"));
    EXPECT_FALSE(shell.windows->is_open("guide"));  // hidden windows open on their first show
    ASSERT_TRUE(shell.app().window("main")->native_handle());

    shell.windows->request_close("main");
    shell.settle();
    EXPECT_FALSE(*shell.app().window("main")->is_visible());
    EXPECT_FALSE(shell.windows->is_shown("main"));

    ASSERT_TRUE(shell.app().window("main")->show());
    shell.settle();
    // The native window is gone without a close request, so nothing could be prevented. The core
    // treats it as hidden: the window stays in the model without a native handle.
    shell.windows->close_by_user("main");  // the browser window went away
    shell.settle();
    EXPECT_FALSE(*shell.app().window("main")->is_visible());
    EXPECT_FALSE(shell.app().window("main")->native_handle());
    // Showing it again has to create a native window, as the old one cannot come back.
    ASSERT_TRUE(shell.app().window("main")->show());
    shell.settle();
    EXPECT_TRUE(shell.windows->is_shown("main"));  // a new native window

    shell.windows->request_close("driver");  // not prevented: the window goes
    shell.settle();
    EXPECT_EQ(shell.app().window("driver"), nullptr);
    std::lock_guard lock(mutex);
    // The second "hidden main" has no "close main" before it, since that window was taken away and
    // not asked to close. "driver" was never shown, so it has no hidden event either.
    EXPECT_EQ(events, (std::vector<std::string>{"shown main", "close main", "hidden main", "shown main",
                                                "hidden main", "shown main", "close driver",
                                                "destroyed driver"}));
}

TEST(ShellWindows, ANewNativeWindowIsAnnouncedOnce) {
    TestShell shell;
    std::mutex mutex;
    std::vector<std::string> arrivals;
    shell.core->set_window_event_handler([&](Window& window, const WindowEvent& event) {
        // Shown, hidden and close events pass by here as well; only a change of the native handle
        // counts.
        if (event.kind != WindowEvent::Kind::HandleChanged) return;
        std::lock_guard lock(mutex);
        arrivals.push_back(window.label());
    });
    shell.start();
    shell.settle();
    ASSERT_TRUE(shell.app().window("main")->native_handle());
    shell.windows->close_by_user("main");  // losing the native window is no arrival
    shell.settle();
    ASSERT_TRUE(shell.app().window("main")->show());
    shell.settle();
    std::lock_guard lock(mutex);
    // One arrival from the first show at the start and one from the show after the loss.
    EXPECT_EQ(arrivals, (std::vector<std::string>{"main", "main"}));
}

TEST(ShellWindows, MonitorsAndPositions) {
    TestShell shell;
    shell.start();
    // The first monitor covers x from 0 to 1919 and the second from 1920 to 4479, side by side
    // without a gap.
    shell.desktop->set_monitors({MonitorInfo{"one", {0, 0}, 1920, 1080, 1.0},
                                 MonitorInfo{"two", {1920, 0}, 2560, 1440, 1.5}});
    auto window = shell.app().create_window(hidden_widget());
    ASSERT_TRUE(window);
    // The star unwraps the result of the call, so what is tested is whether a monitor was found,
    // not whether the call worked.
    EXPECT_FALSE(*(*window)->current_monitor());  // never placed
    // x = 2000 lies 80 pixels inside the second monitor.
    shell.windows->move_by_user("widget", {2000, 100});
    ASSERT_TRUE(*(*window)->current_monitor());
    EXPECT_EQ((*(*window)->current_monitor())->name, "two");
    // A place outside all monitors is accepted; the window then has no current monitor.
    ASSERT_TRUE((*window)->set_position({-5000, 0}));
    EXPECT_FALSE(*(*window)->current_monitor());
    EXPECT_EQ(shell.app().available_monitors()->size(), 2u);
}

TEST(ShellTray, ModelAndMenuRouting) {
    TestShell shell;
    std::vector<std::string> heard;  // loop thread
    // This handler and the two of the tray write to one list, so the order in which they are
    // called can be checked.
    shell.core->set_menu_event_handler([&](App&, const MenuEvent& event) { heard.push_back("app " + event.id); });
    shell.start();
    TrayConfig config;
    config.id = "main-tray";
    config.tooltip = "Ostrelle (Microphone not in use)";
    config.menu.items = {{"open", "Open", true, std::nullopt}, {"quit", "Quit", true, std::nullopt},
                         {"mute_toggle", "Mute Unavailable", false, std::nullopt}};
    config.on_menu_event = [&](const MenuEvent& event) { heard.push_back("tray " + event.id); };
    config.on_tray_event = [&](const TrayEvent& event) {
        if (event.kind == TrayEventKind::DoubleClick) heard.push_back("double");
    };
    auto tray = shell.app().create_tray(config);
    ASSERT_TRUE(tray);
    // The second tray is refused and the first stays, as the tooltip change below shows.
    EXPECT_FALSE(shell.app().create_tray(config));  // one tray per id
    ASSERT_TRUE((*tray)->set_tooltip("Ostrelle (Muted)"));
    shell.settle();
    ASSERT_TRUE(shell.desktop->tray("main-tray"));
    EXPECT_EQ(shell.desktop->tray("main-tray")->tooltip, "Ostrelle (Muted)");

    // A choice in the tray menu goes to the tray's own handler first and then to the app's.
    EXPECT_TRUE(shell.desktop->choose_tray_menu_item("main-tray", "quit"));
    EXPECT_FALSE(shell.desktop->choose_tray_menu_item("main-tray", "mute_toggle"));  // disabled
    shell.desktop->click_tray("main-tray", TrayEventKind::DoubleClick);
    // A popup belongs to no tray, so its choice is heard by the app's handler alone.
    ASSERT_TRUE(shell.app().window("main")->popup_menu(Menu{{{"widget-lock-position", "Lock Position", true, true}}}));
    // The popup opens on the loop, so it has to be there before an item can be chosen.
    shell.settle();
    EXPECT_TRUE(shell.desktop->choose_popup_item("widget-lock-position"));
    shell.settle();
    EXPECT_EQ(shell.desktop->popups().at(0).window_label, "main");
    // The disabled item has left no entry in either handler.
    EXPECT_EQ(heard, (std::vector<std::string>{"tray quit", "app quit", "double", "app widget-lock-position"}));
}

// Many threads change the models, emit and read while the loop runs (ThreadSanitizer).
TEST(ShellModels, ConcurrentUseIsSafe) {
    TestShell shell;
    shell.start();
    PageLog page;
    // The page is connected before the threads start, so events are delivered from the first round
    // on.
    shell.core->connected("main", page.sender());
    TrayConfig config;
    config.id = "main-tray";
    ASSERT_TRUE(shell.app().create_tray(config));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads 1 and 3 use the main window, 0 and 2 the guide, so each window is
                // changed by two threads at once.
                auto window = shell.app().window(t % 2 ? "main" : "guide");
                if (i % 2) {
                    (void)window->show();
                } else {
                    (void)window->hide();
                }
                (void)window->set_title("title " + std::to_string(i));
                (void)window->is_visible();
                (void)shell.app().emit_all("mute-changed", i);
                (void)shell.app().emit_to("guide", "audio-level", i);
                (void)shell.app().tray_by_id("main-tray")->set_tooltip(std::to_string(i));
                // All four threads move the same window, which adds changes from the user's side
                // to those made through the app.
                shell.windows->move_by_user("main", {i, t});
                // Each thread disconnects at 0, 50, 100 and 150 and connects at 25, 75, 125 and
                // 175. Its last step of the two is a connect, so the page is connected at the end
                // however the threads interleave.
                if (i % 50 == 0) shell.core->disconnected("main");
                if (i % 50 == 25) shell.core->connected("main", page.sender());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    shell.settle();
    // Only the presence of events is checked, because their number and order depend on how the
    // threads ran.
    EXPECT_FALSE(page.names().empty());
    EXPECT_EQ(shell.stop(), 0);
}

}  // namespace
}  // namespace ostrelle::platform::shell
