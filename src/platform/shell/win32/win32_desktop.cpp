/*
 * Implements the native desktop around one hidden window that receives tray callbacks, display
 * changes, the session's end and wake-ups. `attach` comes first: it stores the sink and creates
 * the window. `wait`, on the same thread, then blocks for messages and dispatches them through
 * `procedure` to `handle`, which reports to the sink. `trays_` keeps a copy of what the shell was
 * told, so that icons can be added again after a taskbar restart. Dialogs, opening addresses and
 * starting another instance do without the window.
 */
#include "platform/shell/win32/win32_desktop.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/command_line.h"
#include "platform/system_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace ostrelle::platform::shell::win32 {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
// Commands start at 1 because `TrackPopupMenuEx` returns 0 when nothing was chosen; item 0 is
// command 1.
constexpr UINT kFirstMenuCommand = 1;
const wchar_t kWindowClass[] = L"OstrelleShellDesktop";

// The default argument is evaluated at the call, so the last error is read before this function
// builds its text. Callers whose code comes from elsewhere, such as an HRESULT, pass it.
std::string os_error(const char* what, DWORD code = GetLastError()) {
    return std::string(what) + " failed: " + describe_system_error(code).text();
}

template <std::size_t N>
void copy_text(wchar_t (&target)[N], const std::string& text) {
    auto wide = widen(text);
    // Cuts the text to fit the shell's fixed arrays. For an array of 128, a text of 200 units
    // gives 127 copied ones and the terminator at index 127.
    std::size_t count = std::min(wide.size(), N - 1);
    std::memcpy(target, wide.data(), count * sizeof(wchar_t));
    target[count] = L'\0';
}

// A 32-bit top-down DIB with straight alpha and an all-zero mask.
HICON make_icon(const RgbaImage& image) {
    // The loop below reads four bytes for each pixel, so an image whose buffer does not match its
    // size is refused. Callers get null, as they do when a GDI call fails.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t(image.width) * image.height * 4) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(image.width);
    // A negative height makes the first row in memory the top one, the same order as in
    // `image.rgba`.
    header.bV5Height = -static_cast<LONG>(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < std::size_t(image.width) * image.height; ++i) {
        // The masks above put blue in the lowest byte, so red and blue change places: the bytes 10
        // 20 30 FF become 30 20 10 FF.
        out[i * 4 + 0] = image.rgba[i * 4 + 2];
        out[i * 4 + 1] = image.rgba[i * 4 + 1];
        out[i * 4 + 2] = image.rgba[i * 4 + 0];
        out[i * 4 + 3] = image.rgba[i * 4 + 3];
    }
    // Rows of a one-bit bitmap are padded to 16 bits. A width of 20 gives (20 + 15) / 16 = 2
    // words, so 4 bytes a row.
    std::vector<std::uint8_t> zeros(((image.width + 15) / 16) * 2 * image.height, 0);
    HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1,
                                zeros.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
    // `CreateIconIndirect` copies both bitmaps, so they are deleted here whether or not it
    // succeeded.
    DeleteObject(color);
    if (mask) DeleteObject(mask);
    return icon;
}

class Win32Desktop final : public NativeDesktop {
public:
    // The shell broadcasts this message when it creates a taskbar. Its number is assigned at run
    // time, so it is kept for comparison.
    Win32Desktop() : taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {}
    ~Win32Desktop() override {
        // Explorer keeps an icon whose window is gone until the pointer passes over it.
        for (auto& [id, tray] : trays_) {
            NOTIFYICONDATAW data = base_data(tray);
            Shell_NotifyIconW(NIM_DELETE, &data);
            delete_icon(tray);
        }
        // Comes after the loop because the shell finds the icons by this window's handle.
        if (window_) DestroyWindow(window_);
    }

    // Must run on the thread that later calls `wait`, since messages go to the thread that created
    // the window. The sink is kept by pointer and has to outlive its use here; it gets its first
    // monitor list before this returns.
    void attach(NativeSink& sink) override {
        sink_ = &sink;
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &Win32Desktop::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = kWindowClass;
        RegisterClassExW(&window_class);
        window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Ostrelle", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, window_class.hInstance, this);
        if (!window_) {
            // A desktop without a window station for top-level windows (a service, a test host):
            // a message-only window still carries the loop, the tray and the menus.
            window_ = CreateWindowExW(0, kWindowClass, L"Ostrelle", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, window_class.hInstance, this);
        }
        report_monitors();
    }

    // Blocks until at least one message arrives, then handles those already queued without
    // blocking again. The caller gets control back after each batch and can do its own work
    // between calls.
    void wait() override {
        MSG message;
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0 && sink_) sink_->session_ending();  // WM_QUIT: nothing else will come
            return;
        }
        do {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        } while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) && message.message != WM_QUIT);
    }

    // May be called from another thread: the handle is atomic and posting does not wait. The
    // message itself does nothing in `handle`; its arrival makes `GetMessageW` return. Before
    // `attach` there is no window and the call has no effect.
    void wake() override {
        HWND window = window_.load();
        if (window) PostMessageW(window, kWakeMessage, 0, 0);
    }

    void add_tray(const std::string& id, const RgbaImage& icon, const std::string& tooltip,
                  const Menu& menu, bool menu_on_left_click) override {
        auto& tray = trays_[id];
        delete_icon(tray);
        // A fresh number for each added icon. It comes back with the tray's callbacks, where
        // `on_tray` uses it to find the entry.
        tray.uid = next_uid_++;
        tray.icon = make_icon(icon);
        tray.tooltip = tooltip;
        tray.menu = menu;
        tray.menu_on_left_click = menu_on_left_click;
        add_native(tray);
    }

    // The new icon is made before the old one is destroyed, so an image that cannot be converted
    // leaves the current icon showing.
    void set_tray_icon(const std::string& id, const RgbaImage& icon) override {
        auto it = trays_.find(id);
        if (it == trays_.end()) return;
        HICON replacement = make_icon(icon);
        if (!replacement) return;
        if (it->second.icon) DestroyIcon(it->second.icon);
        it->second.icon = replacement;
        modify(it->second, NIF_ICON);
    }

    void set_tray_tooltip(const std::string& id, const std::string& tooltip) override {
        auto it = trays_.find(id);
        if (it == trays_.end()) return;
        it->second.tooltip = tooltip;
        modify(it->second, NIF_TIP | NIF_SHOWTIP);
    }

    // The shell holds no copy of the menu. It is built from this state each time it opens, so
    // storing it is enough.
    void set_tray_menu(const std::string& id, const Menu& menu) override {
        if (auto it = trays_.find(id); it != trays_.end()) it->second.menu = menu;
    }

    void remove_tray(const std::string& id) override {
        auto it = trays_.find(id);
        if (it == trays_.end()) return;
        NOTIFYICONDATAW data = base_data(it->second);
        Shell_NotifyIconW(NIM_DELETE, &data);
        delete_icon(it->second);
        trays_.erase(it);
    }

    void popup_menu(const std::string& window_label, NativeWindowHandle owner,
                    const Menu& menu) override {
        HWND parent = owner ? static_cast<HWND>(owner) : window_.load();
        auto chosen = track(menu, parent);
        // The empty second argument is the tray id and the last one the window label; `on_tray`
        // fills them the other way round, so the sink can tell where the choice came from.
        if (chosen && sink_) sink_->menu_item_chosen(*chosen, {}, window_label);
    }

    ShellStatus notify(const std::string& title, const std::string& body) override {
        // A balloon belongs to a tray icon, so one has to exist. The first in the map's order is
        // used, which is the smallest id and not the oldest icon.
        if (trays_.empty()) return tl::unexpected(std::string("no tray icon to notify from"));
        auto& tray = trays_.begin()->second;
        NOTIFYICONDATAW data = base_data(tray);
        data.uFlags = NIF_INFO;
        data.dwInfoFlags = NIIF_INFO;
        copy_text(data.szInfoTitle, title);
        copy_text(data.szInfo, body);
        if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return tl::unexpected(os_error("Shell_NotifyIconW"));
        return {};
    }

    ShellResult<bool> message_dialog(const MessageDialog& dialog) override;
    ShellStatus open_url(const std::string& url) override;
    ShellStatus start_self(const std::vector<std::string>& args) override;

private:
    // `icon` is owned by this entry and must go through `delete_icon` before the entry is erased;
    // the struct has no destructor to do it.
    struct TrayState {
        UINT uid = 0;
        HICON icon = nullptr;
        std::string tooltip;
        Menu menu;
        bool menu_on_left_click = false;
    };

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // WM_NCCREATE carries the pointer given to `CreateWindowExW`. Messages before it find no
        // object and get the default handling. `window_` is not set until creation returns, so
        // `handle` is given the window as a parameter.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Desktop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) return self->handle(window, message, wparam, lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // The test against 0 is for a failed registration. WM_NULL is 0 and `track` posts it after
        // each menu, which would then pass for a taskbar restart.
        if (message == taskbar_created_ && taskbar_created_ != 0) {
            for (auto& [id, tray] : trays_) add_native(tray);  // the taskbar restarted
            return 0;
        }
        switch (message) {
            case kWakeMessage: return 0;
            // Under version 4 of the notify-icon protocol, which `add_native` selects, the low
            // word of `lparam` is the event and the high word the icon's number.
            case kTrayMessage: on_tray(LOWORD(lparam), HIWORD(lparam)); return 0;
            case WM_DISPLAYCHANGE: report_monitors(); return 0;
            // Agrees to the session's end. The sink hears of it only with WM_ENDSESSION, and only
            // when `wparam` says that the session is really ending, since another program may have
            // refused.
            case WM_QUERYENDSESSION: return TRUE;
            case WM_ENDSESSION:
                if (wparam && sink_) sink_->session_ending();
                return 0;
            default: return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    void on_tray(UINT event, UINT uid) {
        auto it = std::find_if(trays_.begin(), trays_.end(),
                               [&](const auto& entry) { return entry.second.uid == uid; });
        if (it == trays_.end() || !sink_) return;
        // A copy, since the sink is called before the id is used for the last time and the map's
        // key need not last that long.
        const std::string id = it->first;
        TrayEvent report;
        report.tray_id = id;
        bool show_menu = false;
        switch (event) {
            case WM_LBUTTONUP:
                report.button = MouseButton::Left;
                // Only the release of the left button follows the tray's setting. The right
                // button's menu comes with WM_CONTEXTMENU, which the shell sends separately.
                show_menu = it->second.menu_on_left_click;
                break;
            case WM_RBUTTONUP: report.button = MouseButton::Right; break;
            case WM_MBUTTONUP: report.button = MouseButton::Middle; break;
            case WM_LBUTTONDBLCLK:
                report.kind = TrayEventKind::DoubleClick;
                report.button = MouseButton::Left;
                break;
            case WM_RBUTTONDBLCLK:
                report.kind = TrayEventKind::DoubleClick;
                report.button = MouseButton::Right;
                break;
            case WM_MOUSEMOVE: report.kind = TrayEventKind::Move; break;
            case WM_CONTEXTMENU: show_menu = true; break;
            default: return;
        }
        // WM_CONTEXTMENU is not reported as a click: it can also come from the keyboard, and with
        // the mouse the button's release is reported on its own.
        if (event != WM_CONTEXTMENU) sink_->tray_event(report);
        if (!show_menu) return;
        auto chosen = track(it->second.menu, window_.load());
        if (chosen) sink_->menu_item_chosen(*chosen, id, {});
    }

    // Shows `menu` at the cursor and waits for the choice.
    std::optional<std::string> track(const Menu& menu, HWND owner) {
        HMENU native = CreatePopupMenu();
        if (!native) return std::nullopt;
        for (std::size_t i = 0; i < menu.items.size(); ++i) {
            const auto& item = menu.items[i];
            UINT flags = MF_STRING;
            // Windows does not let a greyed item be chosen, so a disabled one cannot come back as
            // the result.
            if (!item.enabled) flags |= MF_GRAYED;
            if (item.checked && *item.checked) flags |= MF_CHECKED;
            AppendMenuW(native, flags, kFirstMenuCommand + i, widen(item.label).c_str());
        }
        POINT cursor{};
        GetCursorPos(&cursor);
        SetForegroundWindow(owner);  // or the menu would not close when clicked away
        // TPM_RETURNCMD gives the chosen command as the return value, and TPM_NONOTIFY keeps the
        // owner from also getting WM_COMMAND. The call runs its own message loop until the menu
        // closes, so `handle` can be entered again meanwhile.
        UINT command = static_cast<UINT>(TrackPopupMenuEx(
            native, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, owner, nullptr));
        // Makes the owner's thread process a message after the menu, a known need of tray menus;
        // otherwise the next one may close as soon as it opens.
        PostMessageW(owner, WM_NULL, 0, 0);
        DestroyMenu(native);
        // 0 means dismissed. The other direction of the numbering: command 3 is item 2.
        if (command < kFirstMenuCommand || command - kFirstMenuCommand >= menu.items.size()) {
            return std::nullopt;
        }
        return menu.items[command - kFirstMenuCommand].id;
    }

    // Window and number together identify an icon to the shell, so each tray call starts from
    // these fields.
    NOTIFYICONDATAW base_data(const TrayState& tray) const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_.load();
        data.uID = tray.uid;
        return data;
    }

    // Used for a new icon and again after a taskbar restart, so it draws only on the stored state.
    // An icon that could not be made is left out, and the entry still gets its callbacks and
    // tooltip.
    void add_native(TrayState& tray) {
        NOTIFYICONDATAW data = base_data(tray);
        data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (tray.icon ? NIF_ICON : 0);
        data.uCallbackMessage = kTrayMessage;
        data.hIcon = tray.icon;
        copy_text(data.szTip, tray.tooltip);
        Shell_NotifyIconW(NIM_ADD, &data);
        // The version has to be set after each NIM_ADD, since it belongs to the added icon. It
        // decides how `handle` must unpack the callback.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    }

    void modify(TrayState& tray, UINT flags) {
        NOTIFYICONDATAW data = base_data(tray);
        // The shell reads only the fields named in `flags`, so filling both the icon and the
        // tooltip changes no more than was asked for.
        data.uFlags = flags;
        data.hIcon = tray.icon;
        copy_text(data.szTip, tray.tooltip);
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    void delete_icon(TrayState& tray) {
        if (tray.icon) DestroyIcon(tray.icon);
        tray.icon = nullptr;
    }

    static BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
        auto* list = reinterpret_cast<std::vector<MonitorInfo>*>(context);
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        // Returning TRUE continues the enumeration, so a monitor that cannot be queried is skipped
        // and the others are still listed.
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        MonitorInfo entry;
        entry.name = narrow(info.szDevice);
        entry.position = {info.rcMonitor.left, info.rcMonitor.top};
        // The desktop's coordinates can be negative: a screen left of the primary one may run from
        // -1920 to 0, which gives a width of 1920.
        entry.width = static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
        entry.height = static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
        entry.scale_factor = monitor_scale(monitor);
        if (info.dwFlags & MONITORINFOF_PRIMARY) {
            // The primary monitor goes to the front, whatever the order of the enumeration.
            list->insert(list->begin(), entry);
        } else {
            list->push_back(entry);
        }
        return TRUE;
    }

    // GetDpiForMonitor exists from Windows 8.1 (shcore); older systems count as 96 dpi.
    static double monitor_scale(HMONITOR monitor) {
        using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
        static GetDpi get_dpi = [] {
            HMODULE shcore = LoadLibraryW(L"shcore.dll");
            return shcore ? reinterpret_cast<GetDpi>(
                                reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                          : nullptr;
        }();
        UINT x = 96, y = 96;
        // 144 dpi gives 1.5. A failed query counts as 1.0, like a missing function.
        if (get_dpi && SUCCEEDED(get_dpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y))) return x / 96.0;
        return 1.0;
    }

    void report_monitors() {
        if (!sink_) return;
        std::vector<MonitorInfo> monitors;
        EnumDisplayMonitors(nullptr, nullptr, &Win32Desktop::collect_monitor,
                            reinterpret_cast<LPARAM>(&monitors));
        sink_->monitors_changed(std::move(monitors));
    }

    NativeSink* sink_ = nullptr;
    std::atomic<HWND> window_{nullptr};
    UINT taskbar_created_;
    std::map<std::string, TrayState> trays_;  // loop thread only
    UINT next_uid_ = 1;
};

// Returns true for OK or Yes and false for the other button. An error means that no dialog could
// be shown, which callers must not take for a refusal.
ShellResult<bool> Win32Desktop::message_dialog(const MessageDialog& dialog) {
    // TaskDialogIndirect lives in Common Controls 6, which the program's manifest selects; without
    // it (a test host) the plain message box answers.
    using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    static TaskDialogFn task_dialog = [] {
        HMODULE comctl = LoadLibraryW(L"comctl32.dll");
        return comctl ? reinterpret_cast<TaskDialogFn>(
                            reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")))
                      : nullptr;
    }();
    auto title = widen(dialog.title);
    auto text = widen(dialog.message);
    const bool two_buttons = dialog.buttons != DialogButtons::Ok;
    std::wstring ok = widen(!dialog.ok_label.empty() ? dialog.ok_label
                            : dialog.buttons == DialogButtons::YesNo ? "Yes"
                                                                      : "OK");
    std::wstring cancel = widen(!dialog.cancel_label.empty() ? dialog.cancel_label
                                : dialog.buttons == DialogButtons::YesNo ? "No"
                                                                          : "Cancel");
    PCWSTR icon = dialog.kind == DialogKind::Error     ? TD_ERROR_ICON
                  : dialog.kind == DialogKind::Warning ? TD_WARNING_ICON
                                                       : TD_INFORMATION_ICON;
    if (task_dialog) {
        // Yes/No dialogs use the ids IDOK and IDCANCEL too, and only the captions differ, so one
        // comparison decides the result. Escape and the close button also arrive as IDCANCEL.
        TASKDIALOG_BUTTON buttons[2] = {{IDOK, ok.c_str()}, {IDCANCEL, cancel.c_str()}};
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = title.c_str();
        config.pszContent = text.c_str();
        config.pszMainIcon = icon;
        config.pButtons = buttons;
        config.cButtons = two_buttons ? 2 : 1;
        config.nDefaultButton = IDOK;
        int pressed = 0;
        HRESULT result = task_dialog(&config, &pressed, nullptr, nullptr);
        if (FAILED(result)) return tl::unexpected(os_error("TaskDialogIndirect", static_cast<DWORD>(result)));
        return pressed == IDOK;
    }
    // The plain box has fixed captions, so custom labels do not appear here. Its Yes has an id of
    // its own, hence the two comparisons below.
    UINT style = (two_buttons ? (dialog.buttons == DialogButtons::YesNo ? MB_YESNO : MB_OKCANCEL) : MB_OK) |
                 (dialog.kind == DialogKind::Error     ? MB_ICONERROR
                  : dialog.kind == DialogKind::Warning ? MB_ICONWARNING
                                                       : MB_ICONINFORMATION);
    int pressed = MessageBoxW(nullptr, text.c_str(), title.c_str(), style);
    if (pressed == 0) return tl::unexpected(os_error("MessageBoxW"));
    return pressed == IDOK || pressed == IDYES;
}

ShellStatus Win32Desktop::open_url(const std::string& url) {
    // Shell extensions may need COM on this thread. If it is already initialized in another mode
    // this fails, and the address is opened all the same.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    auto file = widen(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The no-async flag has the launch finish before the call returns, which matters because COM
    // may be shut down right after. The other flag suppresses the system's error box, as the error
    // is returned instead.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL opened = ShellExecuteExW(&info);
    // Read before `CoUninitialize`, which could change it.
    DWORD error = GetLastError();
    // Each successful initialization needs its counterpart, also when COM was already running on
    // this thread; a failed one must not be undone.
    if (SUCCEEDED(com)) CoUninitialize();
    if (!opened) return tl::unexpected(os_error("ShellExecuteExW", error));
    return {};
}

ShellStatus Win32Desktop::start_self(const std::vector<std::string>& args) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return tl::unexpected(os_error("GetModuleFileNameW"));
        // A path that does not fit is cut and fills the buffer, so only a smaller length proves
        // that it is whole. The buffer doubles from 260 to 520, 1040 and on.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto command_line = widen(windows_command_line(narrow(path), args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // `CreateProcessW` may write into the command line, so it gets a buffer of its own. The
    // program's path is also passed separately, which spares Windows from parsing it out of that
    // line.
    if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return tl::unexpected(os_error("CreateProcessW"));
    }
    // Nothing of the new instance is kept.
    platform::win32::UniqueHandle thread(process.hThread);
    // Closing the handles does not end the new process; it runs on independently.
    platform::win32::UniqueHandle started(process.hProcess);
    return {};
}

}  // namespace

std::shared_ptr<NativeDesktop> make_win32_desktop() { return std::make_shared<Win32Desktop>(); }

// The icon is handed to the caller, who has to destroy it. Null means that the image was malformed
// or the icon could not be created.
void* icon_from_rgba(const RgbaImage& image) { return make_icon(image); }

}  // namespace ostrelle::platform::shell::win32
