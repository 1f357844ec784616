// The tray icon through the Windows desktop, against Wine's real notification area: needs a display
// (CTest runs it on an Xvfb of its own). Each step is checked in the tray itself, not only by what
// Shell_NotifyIconW answered: the tray still knowing our icon id, and the colour it draws.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/shell/win32/win32_desktop.h"

namespace ostrelle::platform::shell::win32 {
namespace {

struct QuietSink final : NativeSink {
    void window_focus_changed(const std::string&, bool) override {}
    void window_moved(const std::string&, PhysicalPosition) override {}
    void window_resized(const std::string&, std::uint32_t, std::uint32_t) override {}
    void window_minimized_changed(const std::string&, bool) override {}
    void window_close_requested(const std::string&) override {}
    void window_gone(const std::string&) override {}
    void window_handle_changed(const std::string&, NativeWindowHandle) override {}
    void tray_event(const TrayEvent&) override {}
    void menu_item_chosen(const std::string&, const std::string&, const std::string&) override {}
    void monitors_changed(std::vector<MonitorInfo>) override {}
    void session_ending() override {}
};

RgbaImage solid(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    RgbaImage image{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i) image.rgba.insert(image.rgba.end(), {red, green, blue, 255});
    return image;
}

HWND desktop_window() { return FindWindowW(L"OstrelleShellDesktop", nullptr); }

// Whether the notification area still holds the icon: a modify of nothing succeeds only for an
// icon it knows.
bool tray_knows(UINT uid) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = desktop_window();
    data.uID = uid;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// Wine draws each icon of its stand-alone tray (no tray manager on the display) in a child window.
std::vector<HWND> icon_windows() {
    std::vector<HWND> found;
    for (HWND host = FindWindowExW(nullptr, nullptr, L"__winex11_standalone_tray", nullptr); host;
         host = FindWindowExW(nullptr, host, L"__winex11_standalone_tray", nullptr)) {
        for (HWND icon = FindWindowExW(host, nullptr, L"__winex11_tray_icon", nullptr); icon;
             icon = FindWindowExW(host, icon, L"__winex11_tray_icon", nullptr)) {
            if (IsWindowVisible(icon)) found.push_back(icon);
        }
    }
    return found;
}

// The colour at the middle of the one icon shown, as the screen has it.
std::optional<COLORREF> shown_colour() {
    auto icons = icon_windows();
    if (icons.size() != 1) return std::nullopt;
    RECT rect{};
    GetWindowRect(icons[0], &rect);
    HDC screen = GetDC(nullptr);
    COLORREF colour = GetPixel(screen, (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    ReleaseDC(nullptr, screen);
    return colour;
}

// Pumps this thread's messages until `done` holds or five seconds pass.
bool settles(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(Win32TrayOnDisplay, IconIsAddedChangedAndRemoved) {
    ASSERT_NE(FindWindowW(L"Shell_TrayWnd", nullptr), nullptr) << "no notification area: is DISPLAY set?";
    QuietSink sink;
    auto desktop = make_win32_desktop();
    desktop->attach(sink);
    ASSERT_NE(desktop_window(), nullptr);
    const UINT uid = 1;  // the desktop numbers its icons from 1
    ASSERT_FALSE(tray_knows(uid));

    Menu menu;
    menu.items.push_back({"quit", "Quit", true, std::nullopt});
    desktop->add_tray("main-tray", solid(200, 0, 0), "Ostrelle (Microphone not in use)", menu, false);
    EXPECT_TRUE(tray_knows(uid));
    EXPECT_TRUE(settles([] { return shown_colour() == RGB(200, 0, 0); }))
        << "icons shown: " << icon_windows().size() << ", colour " << std::hex << shown_colour().value_or(0);

    desktop->set_tray_icon("main-tray", solid(0, 0, 200));
    desktop->set_tray_tooltip("main-tray", "Ostrelle (Muted)");
    EXPECT_TRUE(tray_knows(uid));
    EXPECT_TRUE(settles([] { return shown_colour() == RGB(0, 0, 200); }))
        << "icons shown: " << icon_windows().size() << ", colour " << std::hex << shown_colour().value_or(0);

    desktop->remove_tray("main-tray");
    EXPECT_FALSE(tray_knows(uid));
    EXPECT_TRUE(settles([] { return icon_windows().empty(); }));
}

}  // namespace
}  // namespace ostrelle::platform::shell::win32
