/*
 * Keeps a browser process per labelled window and stands between the page connections and the
 * shell core. attach must come before the first open, because a launch asks the server for a
 * registration and an address. Window calls, connection callbacks and the watch thread share the
 * window map under one mutex; the core, the native sink and a page's send function are called only
 * after it is released. A lost connection leaves a timestamp on its window, and the periodic tick
 * turns one that is old enough into a report that the window is gone.
 */
#include "platform/shell/browser/browser_front_end.h"

#include <utility>
#include <vector>

#include "platform/log_sink.h"
#include "platform/shell/server/loopback_server.h"
#include "platform/shell/server/window_tokens.h"

namespace ostrelle::platform::shell::browser {

namespace {

constexpr std::string_view kLogTarget = "ostrelle::shell::browser";
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

// Takes any JSON number and cuts the fraction toward zero, so 12.7 gives 12 and -3.9 gives -3. A
// missing or non-numeric field gives nothing, which lets the caller drop the whole fact.
std::optional<std::int32_t> int_field(const base::Json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return static_cast<std::int32_t>(it->get<double>());
}

}  // namespace

BrowserFrontEnd::BrowserFrontEnd(FrontEndOptions options) : options_(std::move(options)) {}

// The watch thread uses this object's members, so it has to be joined before they are destroyed.
BrowserFrontEnd::~BrowserFrontEnd() { stop(); }

void BrowserFrontEnd::attach(server::LoopbackServer& server, BridgeCore& core) {
    server_ = &server;
    core_ = &core;
}

base::Status BrowserFrontEnd::start_watching() {
    auto thread = platform::spawn_thread("shell-browser-watch", [this] {
        for (;;) {
            {
                // The lock covers only the wait and the check of stopping_. It must be released
                // before tick, which locks the same non-recursive mutex.
                std::unique_lock lock(mutex_);
                options_.clock->wait_until(lock, wake_, options_.clock->deadline_after(kWatchPeriod),
                                           [this] { return stopping_; });
                if (stopping_) return;
            }
            tick(options_.clock->now());
        }
    });
    if (!thread) return base::fail(thread.error().error().context("failed to spawn the browser watch thread"));
    watch_ = std::move(*thread);
    return {};
}

// The flag is set under the mutex so that the watch thread cannot miss it between its check and
// its wait. The join happens outside the lock because that thread needs the mutex to wake and
// return. Do not call this from a sink callback made by the watch thread, which would then join
// itself.
void BrowserFrontEnd::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [label, window] : windows_) end_locked(label, window);
    }
    wake_.notify_all();
    if (watch_.joinable()) (void)watch_.join();
}

// The caller holds mutex_. Any earlier process of the window is ended first, so a label never owns
// two browsers.
void BrowserFrontEnd::launch_locked(const std::string& label, Window& window) {
    end_locked(label, window);
    // A fresh marker for each launch keeps find_window from matching a window left over from an
    // earlier one.
    window.marker = "ostrelle-" + server::random_token();
    // Only the registration matters here; page_url below is asked by label, not by token.
    const std::string token = server_->register_window(label);
    (void)token;
    BrowserLaunch launch;
    launch.label = label;
    // The marker is added as a further query parameter, so the page address must already carry a
    // query.
    launch.url = server_->page_url(label, window.config.page).value_or("") + "&wt=" + window.marker;
    launch.profile = options_.profile_root / label;
    launch.width = static_cast<std::uint32_t>(window.config.inner_width);
    launch.height = static_cast<std::uint32_t>(window.config.inner_height);
    launch.position = window.config.position;
    auto process = options_.launcher->launch(launch);
    if (!process) {
        // The watch reports the window gone, so the model does not count it open.
        PLATFORM_LOG_WARN(kLogTarget, "Failed to open browser window", platform::log_field("window", label),
                          platform::log_field("error", process.error()));
        // Backdating makes the next tick see the limit as reached: a failure at 10 s stores 8 s,
        // and a tick at 10.25 s computes 2.25 s, which is past the limit.
        window.gone_since = options_.clock->now() - kGoneAfter;
        return;
    }
    window.process = std::move(*process);
    window.gone_since.reset();
}

// Ends the browser window without a close request: its page's disconnect is expected.
void BrowserFrontEnd::end_locked(const std::string&, Window& window) {
    if (window.process) {
        window.process->terminate();
        window.process.reset();
    }
    // The handle belonged to the ended process. `send` stays as it is until disconnected clears
    // it.
    window.handle = nullptr;
    window.gone_since.reset();
}

void BrowserFrontEnd::open(const std::string& label, const std::string& page, const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    // An existing entry is reused, so opening a label again replaces its browser but keeps its
    // stored title.
    Window& window = windows_[label];
    window.config = config;
    window.config.page = page;
    // A title given through set_title, even before the window was opened, wins over the configured
    // one.
    if (window.title.empty()) window.title = config.title;
    launch_locked(label, window);
}

void BrowserFrontEnd::show(const std::string& label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& window = it->second;
    if (window.process && window.process->has_native_window() && window.process->running()) {
        window.process->show(true);
        return;
    }
    // A process without a native window is already visible, so only a window with no process is
    // launched, from its stored configuration.
    if (!window.process) launch_locked(label, window);
}

void BrowserFrontEnd::hide(const std::string& label) {
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end() || !it->second.process) return;
        Window& window = it->second;
        // Having a native window is not enough: until tick has found its handle, hiding takes the
        // closing path below.
        if (window.process->has_native_window() && window.handle != nullptr) {
            window.process->show(false);
            return;
        }
        // Nothing to hide a browser window with: it closes, and a later show opens a new one.
        end_locked(label, window);
        gone = true;
    }
    // Reported after the lock is released, since a sink that called back into this class would
    // otherwise deadlock. The map entry stays, so show can launch from it.
    if (gone) {
        if (auto* s = sink()) s->window_gone(label);
    }
}

// Like minimize, unminimize and start_dragging, this does nothing for an unknown label or a window
// without a process, and ignores a false answer from the process.
void BrowserFrontEnd::focus(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end() && it->second.process) it->second.process->focus();
}

void BrowserFrontEnd::minimize(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end() && it->second.process) it->second.process->minimize(true);
}

void BrowserFrontEnd::unminimize(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end() && it->second.process) it->second.process->minimize(false);
}

void BrowserFrontEnd::set_title(const std::string& label, const std::string& title) {
    // Copied under the lock and called after it, so a disconnect that clears window.send in
    // between cannot empty the function in use.
    EventSendFn send;
    {
        std::lock_guard lock(mutex_);
        Window& window = windows_[label];
        window.title = title;
        if (window.process && window.handle != nullptr) window.process->set_title(title);
        // Until a native window is found its page keeps the one-time title it is found by.
        if (!window.process || !window.process->has_native_window() || window.handle != nullptr) send = window.send;
    }
    if (send) send(kWindowTitleEvent, title);
}

void BrowserFrontEnd::set_position(const std::string& label, PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    Window& window = windows_[label];
    // Stored as well as applied: the next launch starts at this position, and tick applies it
    // again once the native window is found.
    window.config.position = position;
    if (window.process) window.process->set_position(position);
}

void BrowserFrontEnd::set_always_on_top(const std::string& label, bool on_top) {
    std::lock_guard lock(mutex_);
    Window& window = windows_[label];
    // A launch request has no field for this, so the stored flag is what tick applies to a newly
    // found native window.
    window.config.always_on_top = on_top;
    if (window.process) window.process->set_topmost(on_top);
}

void BrowserFrontEnd::start_dragging(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end() && it->second.process) it->second.process->start_dragging();
}

// Unlike hide, this erases the entry along with its title and configuration, so a later show does
// nothing until open is called again.
void BrowserFrontEnd::close(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return;
        end_locked(label, it->second);
        windows_.erase(it);
    }
    if (server_) server_->unregister_window(label);
}

void BrowserFrontEnd::invoke(const std::string& label, const std::string& command, base::Json args, ReplyFn reply) {
    const std::string_view name = command;
    // Facts about the page's own window end here and go to the sink; other commands pass on to the
    // core.
    if (name == page_fact::kFocusChanged || name == page_fact::kMoved || name == page_fact::kResized) {
        NativeSink* facts = sink();
        if (facts != nullptr && name == page_fact::kFocusChanged) {
            if (const auto focused = args.find("focused"); focused != args.end() && focused->is_boolean()) {
                facts->window_focus_changed(label, focused->get<bool>());
            }
        } else if (facts != nullptr && name == page_fact::kMoved) {
            const auto x = int_field(args, "x");
            const auto y = int_field(args, "y");
            if (x && y) facts->window_moved(label, {*x, *y});
        } else if (facts != nullptr) {
            const auto width = int_field(args, "width");
            const auto height = int_field(args, "height");
            // Negative sizes are dropped because the unsigned cast would turn -1 into 4294967295.
            if (width && height && *width >= 0 && *height >= 0) {
                facts->window_resized(label, static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height));
            }
        }
        // The page gets a success reply even when the fact was incomplete or no sink is attached.
        reply(true, nullptr);
        return;
    }
    if (core_ == nullptr) {
        reply(false, "the program is not ready");
        return;
    }
    core_->invoke(label, command, std::move(args), std::move(reply));
}

void BrowserFrontEnd::connected(const std::string& label, EventSendFn send) {
    std::string title;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = windows_.find(label); it != windows_.end()) {
            Window& window = it->second;
            window.send = send;
            // A page that returns within the limit, for example after a reload, cancels the
            // pending gone report.
            window.gone_since.reset();
            if (!window.process || !window.process->has_native_window()) title = window.title;
        }
    }
    // The title goes out before the core is told, so it precedes the events the core has queued.
    // With a native window it is withheld here, and tick sends it after finding the window by its
    // marker.
    if (!title.empty()) send(kWindowTitleEvent, title);
    if (core_ != nullptr) core_->connected(label, std::move(send));
}

void BrowserFrontEnd::disconnected(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = windows_.find(label); it != windows_.end()) {
            it->second.send = nullptr;
            // The timer starts only while a process is held. hide and close drop the process
            // first, so the disconnect they cause is not counted as a lost window.
            if (it->second.process) it->second.gone_since = options_.clock->now();
        }
    }
    if (core_ != nullptr) core_->disconnected(label);
}

// Works in two phases: the map is examined and changed under the lock while results are copied
// out, then the sink and pages are called without it. The copies stay valid even if a callback
// closes a window.
void BrowserFrontEnd::tick(base::TimePoint now) {
    struct Gone {
        std::string label;
        bool closable;
    };
    struct Found {
        std::string label;
        NativeWindowHandle handle;
        std::string title;
        EventSendFn send;
    };
    std::vector<Gone> gone;
    std::vector<Found> found;
    {
        std::lock_guard lock(mutex_);
        for (auto& [label, window] : windows_) {
            // A browser that ended before its page ever connected is gone as well.
            if (window.process && !window.send && !window.gone_since && !window.process->running()) {
                // Backdated so that the check just below succeeds in this same pass instead of 2 s
                // later.
                window.gone_since = now - kGoneAfter;
            }
            // With a disconnect at 5.0 s, a tick at 6.9 s does nothing and one at 7.1 s reports
            // the window gone. end_locked then clears the timestamp, so the loss is reported once.
            if (window.gone_since && now - *window.gone_since >= kGoneAfter) {
                gone.push_back({label, window.config.closable});
                end_locked(label, window);
                continue;
            }
            // Waiting for a connected page guarantees that the `send` copied into `found` can be
            // called below.
            if (window.process && window.process->has_native_window() && window.handle == nullptr && window.send) {
                if (NativeWindowHandle handle = window.process->find_window(window.marker)) {
                    window.handle = handle;
                    // Settings made before the handle was known are applied now, because the
                    // native operations work only once the window has been found.
                    if (window.config.always_on_top) window.process->set_topmost(true);
                    if (window.config.position) window.process->set_position(*window.config.position);
                    found.push_back({label, handle, window.title, window.send});
                }
            }
        }
    }
    NativeSink* facts = sink();
    for (const auto& window : found) {
        if (facts) facts->window_handle_changed(window.label, window.handle);
        // The marker has done its work, so the page can now switch to its real title.
        if (!window.title.empty()) window.send(kWindowTitleEvent, window.title);
    }
    for (const auto& window : gone) {
        PLATFORM_LOG_INFO(kLogTarget, "Browser window gone", platform::log_field("window", window.label));
        if (!facts) continue;
        facts->window_gone(window.label);
        // The widget cannot be closed: it only loses its view until it is shown again.
        if (window.closable) facts->window_close_requested(window.label);
    }
}

}  // namespace ostrelle::platform::shell::browser
