/*
 * Lets a test drive and read the simulated desktop over HTTP. The closure from `routes` passes a
 * request to `answer`, which checks the token and lets `control` turn the path into a call on the
 * target; `SimDesktopTarget` carries that out on the simulated desktop or through the program's
 * hooks. On the other side, the launcher records each window's address in `window_urls_`, which
 * `mutex_` guards together with the port. The file is written first by `publish` and then again at
 * each launch. Routes and launcher both refer back to the `TestControl`, so it must outlive them.
 */
#include "platform/shell/test_control/test_control.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/shell/server/window_tokens.h"
#include "platform/shell/sim/sim_desktop.h"
#include "platform/sim/sim_files.h"

namespace ostrelle::platform::shell::test_control {

namespace {

server::HttpResponse json_response(unsigned status, const base::Json& body) {
    return {status, "application/json", base::dump_json(body)};
}

server::HttpResponse error_response(unsigned status, std::string_view message) {
    return json_response(status, base::Json{{"error", std::string(message)}});
}

// Folds a call's outcome into a reply: success carries no data beyond `ok`, and a failure of
// whatever cause becomes a 400 with the target's own text, which is what the test gets to see.
server::HttpResponse status_response(const ShellStatus& status) {
    return status ? json_response(200, base::Json{{"ok", true}}) : error_response(400, status.error());
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool same_secret(std::string_view a, std::string_view b) {
    // The loop below indexes `b` by the length of `a`, so unequal lengths have to end here.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // XOR gives zero for equal bytes, and OR keeps a bit once it is set. 'a' against 'b' is 0x61 ^
    // 0x62 = 0x03, so `diff` stays nonzero whatever follows.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "/__desktop?token=ab" gives "token=ab", and a target without '?' gives an empty view. The result
// points into `target`, so the request must stay alive while it is used.
std::string_view query_of(std::string_view target) {
    const auto question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

// A missing field and one of another type both read as an empty string. `click_tray` builds on
// this: an empty kind means a click and an empty button means the left one.
std::string text_arg(const base::Json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* kind_name(DialogKind kind) {
    switch (kind) {
    case DialogKind::Info: return "info";
    case DialogKind::Warning: return "warning";
    case DialogKind::Error: return "error";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point here when one is added.
    return "info";
}

const char* buttons_name(DialogButtons buttons) {
    switch (buttons) {
    case DialogButtons::Ok: return "ok";
    case DialogButtons::OkCancel: return "ok_cancel";
    case DialogButtons::YesNo: return "yes_no";
    }
    return "ok";
}

base::Json menu_json(const Menu& menu) {
    base::Json items = base::Json::array();
    for (const auto& item : menu.items) {
        base::Json entry{{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}};
        // `checked` has three states: null for an item that cannot be checked, else true or false.
        // The page compares with `=== true`, so it shows null and false alike.
        entry["checked"] = item.checked ? base::Json(*item.checked) : base::Json();
        items.push_back(std::move(entry));
    }
    return items;
}

ShellStatus missing(const char* what) { return tl::unexpected(fmt::format("the program does not offer {}", what)); }

// Keeps a reference to the desktop, which must outlive it, and owns the hooks. Names from the
// request are translated here, so the simulated desktop sees only enum values.
class SimDesktopTarget final : public TestControlTarget {
public:
    SimDesktopTarget(sim::SimDesktop& desktop, ProgramHooks hooks) : desktop_(desktop), hooks_(std::move(hooks)) {}

    // Checks the tray, the kind and the button before it touches the desktop, so a refused request
    // has no effect. With both texts empty it is a single left click.
    ShellStatus click_tray(const std::string& tray_id, const std::string& kind, const std::string& button) override {
        if (!desktop_.tray(tray_id)) return tl::unexpected("no tray icon " + tray_id);
        TrayEventKind event_kind = TrayEventKind::Click;
        if (kind == "double_click") {
            event_kind = TrayEventKind::DoubleClick;
        } else if (!kind.empty() && kind != "click") {
            return tl::unexpected("unknown click kind " + kind);
        }
        MouseButton mouse = MouseButton::Left;
        if (button == "right") {
            mouse = MouseButton::Right;
        } else if (button == "middle") {
            mouse = MouseButton::Middle;
        } else if (!button.empty() && button != "left") {
            return tl::unexpected("unknown button " + button);
        }
        desktop_.click_tray(tray_id, event_kind, mouse);
        return {};
    }
    ShellStatus choose_tray_menu_item(const std::string& tray_id, const std::string& item_id) override {
        if (desktop_.choose_tray_menu_item(tray_id, item_id)) return {};
        return tl::unexpected(fmt::format("no enabled item {} in the menu of tray icon {}", item_id, tray_id));
    }
    ShellStatus choose_popup_item(const std::string& item_id) override {
        if (desktop_.choose_popup_item(item_id)) return {};
        return tl::unexpected(fmt::format("no enabled item {} in the last popup menu", item_id));
    }
    ShellStatus request_close(const std::string& label) override {
        auto* sink = desktop_.sink();
        // Without a sink there is nobody to tell. Success below means that the request was passed
        // on, not that the window has closed.
        if (sink == nullptr) return tl::unexpected(std::string("the program has not started its desktop"));
        sink->window_close_requested(label);
        return {};
    }
    ShellStatus queue_dialog_answer(bool answer) override {
        desktop_.queue_dialog_answer(answer);
        return {};
    }
    ShellStatus start_recording_application() override {
        // Calling an empty `std::function` would throw, so each hook is tested first and an absent
        // one becomes an ordinary error for the test.
        return hooks_.start_recording_application ? hooks_.start_recording_application() : missing("a recording application");
    }
    ShellStatus stop_recording_application() override {
        return hooks_.stop_recording_application ? hooks_.stop_recording_application() : missing("a recording application");
    }
    ShellStatus install_driver() override { return hooks_.install_driver ? hooks_.install_driver() : missing("driver installation"); }
    ShellStatus remove_driver() override { return hooks_.remove_driver ? hooks_.remove_driver() : missing("driver removal"); }

    base::Json notifications() override {
        base::Json list = base::Json::array();
        for (const auto& n : desktop_.notifications()) list.push_back({{"title", n.title}, {"body", n.body}});
        return list;
    }
    base::Json dialogs() override {
        base::Json list = base::Json::array();
        for (const auto& d : desktop_.dialogs()) {
            list.push_back({{"title", d.title}, {"message", d.message}, {"kind", kind_name(d.kind)}, {"buttons", buttons_name(d.buttons)}});
        }
        return list;
    }
    // The containers are created as an object and an array up front, so a program without trays or
    // popups yields {} and [] instead of null, and a reader can iterate without checking.
    base::Json models() override {
        base::Json trays = base::Json::object();
        for (const auto& id : desktop_.tray_ids()) {
            // The ids and the trays are read in separate calls; an id that no longer has a tray is
            // left out.
            if (const auto tray = desktop_.tray(id)) {
                trays[id] = {{"tooltip", tray->tooltip},
                             {"menu", menu_json(tray->menu)},
                             {"icon", {{"width", tray->icon.width}, {"height", tray->icon.height}}},
                             {"icon_changes", tray->icon_changes}};
            }
        }
        base::Json popups = base::Json::array();
        for (const auto& popup : desktop_.popups()) popups.push_back({{"window", popup.window_label}, {"menu", menu_json(popup.menu)}});
        base::Json models{{"trays", trays}, {"popups", popups}, {"opened_urls", desktop_.opened_urls()}};
        // The "program" key is present only when the hook is set, so a reader must allow for its
        // absence.
        if (hooks_.models) models["program"] = hooks_.models();
        return models;
    }

private:
    sim::SimDesktop& desktop_;
    ProgramHooks hooks_;
};

// The page takes the token from its own address and sends it as a bearer header with each request.
// It fetches the whole state every second, and once more after each button press, and rebuilds the
// lists from it. Labels and messages go in through `textContent`, so markup in them appears as
// plain text.
constexpr std::string_view kDesktopPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Simulated desktop</title>
<style>
body{font:14px system-ui,sans-serif;margin:16px;background:#f4f4f5;color:#18181b}
section{background:#fff;border-radius:8px;padding:12px 16px;margin-bottom:12px;box-shadow:0 1px 2px #0002}
h2{font-size:15px;margin:0 0 8px}button{margin:2px 4px 2px 0}li{margin:2px 0}.muted{color:#71717a}
</style></head><body>
<h1>Simulated desktop</h1>
<section><h2>Tray</h2><div id="trays"></div></section>
<section><h2>Windows</h2><ul id="windows"></ul></section>
<section><h2>Notifications</h2><ul id="notifications"></ul></section>
<section><h2>Dialogs</h2><ul id="dialogs"></ul></section>
<script type="module">
const token = new URLSearchParams(location.search).get("token");
const headers = { authorization: `Bearer ${token}`, "content-type": "application/json" };
const post = (path, body) => fetch(`/__control/${path}`, { method: "POST", headers, body: JSON.stringify(body ?? {}) }).then(render);
const el = (tag, text) => { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; return e; };
function list(id, items, line) {
  const ul = document.getElementById(id); ul.replaceChildren();
  if (items.length === 0) ul.append(el("li", "none"));
  for (const item of items) ul.append(line(item));
}
async function render() {
  const state = await (await fetch("/__control/state", { headers })).json();
  const trays = document.getElementById("trays"); trays.replaceChildren();
  for (const [id, tray] of Object.entries(state.models.trays ?? {})) {
    const div = el("div"); div.append(el("strong", `${id}: ${tray.tooltip} `));
    const click = el("button", "Click"); click.onclick = () => post("tray/click", { tray: id }); div.append(click);
    for (const item of tray.menu) {
      const b = el("button", `${item.checked === true ? "✓ " : ""}${item.label}`); b.disabled = !item.enabled;
      b.onclick = () => post("tray/menu", { tray: id, item: item.id }); div.append(b);
    }
    trays.append(div);
  }
  list("windows", Object.entries(state.windows), ([label, url]) => { const li = el("li"); const a = el("a", label); a.href = url; a.target = "_blank"; li.append(a); return li; });
  list("notifications", state.notifications, (n) => el("li", `${n.title}: ${n.body}`));
  list("dialogs", state.dialogs, (d) => el("li", `[${d.kind}] ${d.title}: ${d.message}`));
}
render(); setInterval(render, 1000);
</script></body></html>
)";

}  // namespace

std::unique_ptr<TestControlTarget> make_sim_desktop_target(sim::SimDesktop& desktop, ProgramHooks hooks) {
    return std::make_unique<SimDesktopTarget>(desktop, std::move(hooks));
}

// Records the page address of each window it starts; the window then runs in `browser` when given,
// else until the program ends it.
class TestControl::RecordingLauncher final : public browser::BrowserLauncher {
public:
    RecordingLauncher(TestControl& control, std::shared_ptr<browser::BrowserLauncher> browser)
        : control_(control), browser_(std::move(browser)) {}

    // The address is recorded before a browser starts. A label launched again replaces its earlier
    // address, so the map holds the latest one for each label.
    ShellResult<std::unique_ptr<browser::BrowserProcess>> launch(const browser::BrowserLaunch& launch) override {
        {
            // The lock ends with this block, so starting a browser does not hold up requests that
            // read the addresses.
            std::lock_guard lock(control_.mutex_);
            control_.window_urls_[launch.label] = launch.url;
            // Port 0 means that `publish` has not run and there is no origin to write yet;
            // `publish` later includes the addresses gathered so far. The write's result is
            // dropped, so a failure there does not stop the window from launching.
            if (control_.port_ != 0) (void)control_.write_file_locked();
        }
        if (browser_) return browser_->launch(launch);
        return std::unique_ptr<browser::BrowserProcess>(std::make_unique<Recorded>());
    }

private:
    // Stands in for a browser process when no browser is given. It has no native window, so the
    // window operations all report failure, and it counts as running until `terminate` is called.
    struct Recorded final : browser::BrowserProcess {
        bool running() override { return !ended; }
        void terminate() override { ended = true; }
        bool has_native_window() const override { return false; }
        NativeWindowHandle find_window(const std::string&) override { return nullptr; }
        bool show(bool) override { return false; }
        bool focus() override { return false; }
        bool minimize(bool) override { return false; }
        bool set_position(PhysicalPosition) override { return false; }
        bool set_topmost(bool) override { return false; }
        bool set_title(const std::string&) override { return false; }
        bool start_dragging() override { return false; }
        bool ended = false;
    };
    TestControl& control_;
    std::shared_ptr<browser::BrowserLauncher> browser_;
};

// The token is made once and does not change afterwards, so publishing again keeps it valid and it
// can be read without the lock.
TestControl::TestControl(std::filesystem::path file, TestControlTarget& target)
    : file_(std::move(file)), target_(target), token_(server::random_token()) {}

std::shared_ptr<browser::BrowserLauncher> TestControl::launcher(std::shared_ptr<browser::BrowserLauncher> browser) {
    return std::make_shared<RecordingLauncher>(*this, std::move(browser));
}

server::ExtraRoutes TestControl::routes() {
    return [this](const server::HttpRequest& request) { return answer(request); };
}

// Setting the port also switches on the rewriting of the file at each launch. Both happen under
// the lock, so a launch at the same moment is either in this file or writes its own after it.
base::Status TestControl::publish(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
    return write_file_locked();
}

// The caller must hold `mutex_`. It is not recursive, so taking it here as well would deadlock.
base::Json TestControl::windows_locked() const {
    base::Json windows = base::Json::object();
    for (const auto& [label, url] : window_urls_) windows[label] = url;
    return windows;
}

// The caller must hold `mutex_`, which also keeps two writers from replacing the file at once.
base::Status TestControl::write_file_locked() {
    const std::string origin = fmt::format("http://127.0.0.1:{}", port_);
    const base::Json content{{"port", port_},
                             {"origin", origin},
                             {"token", token_},
                             {"desktop", fmt::format("{}/__desktop?token={}", origin, token_)},
                             {"windows", windows_locked()}};
    const std::string text = base::dump_json(content, 2) + "\n";
    // Only its owner may read it, since the token drives the program: made with that mode, which
    // each replacement keeps. Replaced whole, so a reader never sees half of it.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The mode given to `open` counts only when the file is created, so `fchmod` sets it on one
    // that already existed. Without O_TRUNC, old content stays in place until the replacement
    // below.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // `close` may overwrite `errno`, so the code is kept first.
        const int code = errno;
        if (fd >= 0) ::close(fd);
        return base::fail(fmt::format("Failed to write {}: {}", file_.string(), std::strerror(code)));
    }
    ::close(fd);
    if (auto written = platform::sim::SimFiles().replace_file(file_, text); !written) {
        return base::fail(fmt::format("Failed to write {}: {}", file_.string(), written.error().text()));
    }
    return {};
}

// An empty optional means that the path is neither the page nor a control; a refused or failed
// request still gets a response. The query is cut off before paths are compared.
std::optional<server::HttpResponse> TestControl::answer(const server::HttpRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/__desktop") {
        const std::string_view query = query_of(request.target);
        // A browser opening an address cannot add a header, so the page takes its token from the
        // query. It must be the first parameter and the only one: for "token=ab&x=1" the text
        // compared is "ab&x=1", which does not match.
        const bool allowed = query.rfind("token=", 0) == 0 && same_secret(query.substr(6), token_);
        if (!allowed) return error_response(401, "a control token is needed");
        return server::HttpResponse{200, "text/html; charset=utf-8", std::string(kDesktopPage)};
    }
    constexpr std::string_view kPrefix = "/__control/";
    if (path.rfind(kPrefix, 0) != 0) return std::nullopt;
    const auto auth = request.headers.find("authorization");
    // The order of the tests matters: `substr(7)` skips "Bearer ", and it would throw on a shorter
    // value if the prefix had not been checked before.
    if (auth == request.headers.end() || auth->second.rfind("Bearer ", 0) != 0 ||
        !same_secret(std::string_view(auth->second).substr(7), token_)) {
        return error_response(401, "a control token is needed");
    }
    // The prefix has 11 characters, so "/__control/tray/click" is handled as "tray/click".
    return control(path.substr(kPrefix.size()), request);
}

// The method is looked at before the name, so reading a name that only takes POST gives 404, and a
// method other than these two gives 405 whatever the name.
server::HttpResponse TestControl::control(const std::string& name, const server::HttpRequest& request) {
    if (request.method == "GET") {
        if (name == "windows") {
            std::lock_guard lock(mutex_);
            return json_response(200, windows_locked());
        }
        if (name == "notifications") return json_response(200, target_.notifications());
        if (name == "dialogs") return json_response(200, target_.dialogs());
        if (name == "models") return json_response(200, target_.models());
        if (name == "state") {
            // The addresses are copied under the lock and the target is asked after its release,
            // so `mutex_` is not held during calls into the desktop or the program's hook. The
            // four parts are read one after another and need not show the same instant.
            base::Json windows;
            {
                std::lock_guard lock(mutex_);
                windows = windows_locked();
            }
            return json_response(200, base::Json{{"windows", windows},
                                                 {"notifications", target_.notifications()},
                                                 {"dialogs", target_.dialogs()},
                                                 {"models", target_.models()}});
        }
        return error_response(404, "no such control");
    }
    if (request.method != "POST") return error_response(405, "GET or POST");

    // An empty body counts as {}, so controls without arguments can be posted bare. Valid JSON
    // that is not an object, such as [1], is refused because the lookups below need named fields.
    base::Json body = base::Json::object();
    if (!request.body.empty()) {
        auto parsed = base::parse_json(request.body);
        if (!parsed || !parsed->is_object()) return error_response(400, "the body must be a JSON object");
        body = std::move(*parsed);
    }
    if (name == "tray/click") return status_response(target_.click_tray(text_arg(body, "tray"), text_arg(body, "kind"), text_arg(body, "button")));
    if (name == "tray/menu") return status_response(target_.choose_tray_menu_item(text_arg(body, "tray"), text_arg(body, "item")));
    if (name == "popup/menu") return status_response(target_.choose_popup_item(text_arg(body, "item")));
    if (name == "window/close") return status_response(target_.request_close(text_arg(body, "label")));
    if (name == "dialogs/answer") {
        // `text_arg` would hide a missing value. Here the answer has to be given as a real
        // boolean, so "true" in quotes is refused and nothing is queued.
        const auto answer = body.find("answer");
        if (answer == body.end() || !answer->is_boolean()) return error_response(400, "answer must be true or false");
        return status_response(target_.queue_dialog_answer(answer->get<bool>()));
    }
    if (name == "recording/start") return status_response(target_.start_recording_application());
    if (name == "recording/stop") return status_response(target_.stop_recording_application());
    if (name == "driver/install") return status_response(target_.install_driver());
    if (name == "driver/remove") return status_response(target_.remove_driver());
    // The body is parsed before the name is matched, so an unknown name with a malformed body gets
    // 400 instead.
    return error_response(404, "no such control");
}

}  // namespace ostrelle::platform::shell::test_control
