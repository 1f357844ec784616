// Windows: the system's Edge in app mode, found through App Paths. Each window is its own browser
// process (its own profile), so its top-level window is found by that process and the one-time
// title its page shows first; the window operations then go through that handle.
#include <windows.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf.h"
#include "platform/command_line.h"
#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/browser/win32/edge_launcher.h"
#include "platform/win32/unique_handle.h"

namespace ostrelle::platform::shell::browser {

namespace {

// Starts an Edge process for each launch and works its window through Win32 calls. launch() takes
// the given program or looks it up in the registry, creates the profile, builds the command line
// as UTF-8, converts it with wide() and wraps the new process in an EdgeProcess. find_window() has
// to succeed before the window operations have any effect: it stores the hwnd_ they share, and
// they return false while that is null.
std::wstring wide(std::string_view text) {
    const std::u16string u16 = base::utf8_to_utf16_lossy(text);
    return std::wstring(u16.begin(), u16.end());
}


std::string last_error_text(DWORD code) { return fmt::format("Windows error {}", code); }

// The browser's path from App Paths, the user's key first.
std::optional<std::wstring> edge_path() {
    static const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        DWORD size = 0;
        // This first call has no buffer and only asks for the size in bytes, terminator included.
        // A missing entry moves on to the next root.
        if (RegGetValueW(root, kKey, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) continue;
        std::wstring value(size / sizeof(wchar_t), L'\0');
        // The value may have grown since its size was read; the call then fails and this root is
        // skipped.
        if (RegGetValueW(root, kKey, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) continue;
        // Cuts off the terminator. A ten-character path needs at least 22 bytes, so value starts
        // with 11 or more characters and ends with ten.
        value.resize(wcsnlen(value.c_str(), value.size()));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// Carries the search into the callback and its result back. It lives on find_window()'s stack,
// which is enough because EnumWindows returns only after the last callback.
struct FindState {
    DWORD pid;
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK find_window_proc(HWND hwnd, LPARAM param) {
    auto* state = reinterpret_cast<FindState*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != state->pid) return TRUE;
    // Holds 255 characters and the terminator, so a longer marker cannot match.
    wchar_t title[256] = {};
    const int length = GetWindowTextW(hwnd, title, static_cast<int>(std::size(title)));
    if (length > 0 && state->title == std::wstring(title, static_cast<std::size_t>(length))) {
        state->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

class EdgeProcess final : public BrowserProcess {
public:
    // Takes over both handles. While the process handle is open, Windows does not give the id to
    // another process, so matching windows by process_id_ stays valid.
    explicit EdgeProcess(const PROCESS_INFORMATION& info)
        : process_(info.hProcess), thread_(info.hThread), process_id_(info.dwProcessId) {}
    ~EdgeProcess() override { terminate(); }

    // A wait of zero milliseconds is a poll: WAIT_TIMEOUT means still running, and a failed wait
    // counts as ended.
    bool running() override { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    void terminate() override {
        if (running()) TerminateProcess(process_.get(), 0);
        // Cleared even when the process had already ended, because Windows may reuse the handle
        // value for another window.
        hwnd_ = nullptr;
    }
    bool has_native_window() const override { return true; }
    NativeWindowHandle find_window(const std::string& marker) override {
        FindState state{process_id_, wide(marker)};
        EnumWindows(find_window_proc, reinterpret_cast<LPARAM>(&state));
        // A search without a match clears the handle found earlier, so search while the page still
        // shows the marker as its title.
        hwnd_ = state.found;
        return hwnd_;
    }
    // The request is queued for the browser's thread, so a hung browser does not block the caller;
    // true means it was started, not that the window has changed.
    bool show(bool visible) override { return hwnd_ && ShowWindowAsync(hwnd_, visible ? SW_SHOW : SW_HIDE); }
    bool focus() override {
        if (!hwnd_) return false;
        // A hidden window has to be shown before it can come to the foreground. Windows may still
        // refuse the foreground, which gives false.
        ShowWindowAsync(hwnd_, SW_SHOW);
        return SetForegroundWindow(hwnd_) != 0;
    }
    bool minimize(bool minimized) override { return hwnd_ && ShowWindowAsync(hwnd_, minimized ? SW_MINIMIZE : SW_RESTORE); }
    bool set_position(PhysicalPosition position) override {
        return hwnd_ && SetWindowPos(hwnd_, nullptr, position.x, position.y, 0, 0,
                                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
    }
    bool set_topmost(bool on_top) override {
        return hwnd_ && SetWindowPos(hwnd_, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
    }
    // The page's document title is the window's title; the program sets it through the page.
    bool set_title(const std::string&) override { return false; }
    // SC_MOVE (0xF010) with HTCAPTION (2) gives 0xF012, a move begun by mouse on the title bar. It
    // is posted, so the call returns before the move ends.
    bool start_dragging() override {
        // The system's move loop, with the button the user holds down in the page.
        return hwnd_ && PostMessageW(hwnd_, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
    }

private:
    platform::win32::UniqueHandle process_;
    platform::win32::UniqueHandle thread_;
    DWORD process_id_;
    HWND hwnd_ = nullptr;
};

class EdgeLauncher final : public BrowserLauncher {
public:
    explicit EdgeLauncher(std::optional<std::wstring> program) : program_(std::move(program)) {}

    ShellResult<std::unique_ptr<BrowserProcess>> launch(const BrowserLaunch& launch) override {
        const auto program = program_ ? program_ : edge_path();
        if (!program) return tl::unexpected(std::string("Microsoft Edge is not installed (no App Paths entry for msedge.exe)"));
        std::error_code ec;
        std::filesystem::create_directories(launch.profile, ec);
        if (ec) return tl::unexpected(fmt::format("Failed to create the browser profile: {}", ec.message()));

        const auto profile = launch.profile.u8string();
        std::vector<std::string> args{"--app=" + launch.url,
                                      "--user-data-dir=" + std::string(profile.begin(), profile.end()),
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      fmt::format("--window-size={},{}", launch.width, launch.height)};
        if (launch.position) args.push_back(fmt::format("--window-position={},{}", launch.position->x, launch.position->y));
        const auto program_path = std::filesystem::path(*program).u8string();
        // CreateProcessW may write into the command line, so it needs a buffer of its own that can
        // be changed.
        std::wstring command = wide(windows_command_line(std::string(program_path.begin(), program_path.end()), args));

        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            return tl::unexpected(fmt::format("Failed to start Microsoft Edge: {}", last_error_text(GetLastError())));
        }
        return std::unique_ptr<BrowserProcess>(std::make_unique<EdgeProcess>(info));
    }

private:
    std::optional<std::wstring> program_;  // else looked up at every launch
};

}  // namespace

std::shared_ptr<BrowserLauncher> make_system_browser_launcher() { return std::make_shared<EdgeLauncher>(std::nullopt); }

std::shared_ptr<BrowserLauncher> make_edge_launcher(const std::filesystem::path& program) {
    return std::make_shared<EdgeLauncher>(program.wstring());
}

}  // namespace ostrelle::platform::shell::browser
