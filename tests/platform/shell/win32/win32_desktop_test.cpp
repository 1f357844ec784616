/*
 * Checks the Win32 desktop behind the shell in two ways: by turning raw pixels into an icon
 * handle, and by driving the real message loop through a ShellCore. Both loop tests do their work
 * in the setup function given to run(), make something end the loop, and then check the exit code
 * that run() gives back.
 */
#include "platform/shell/win32/win32_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/shell/shell_core.h"

namespace ostrelle::platform::shell::win32 {
namespace {

// Opaque pixels, four bytes each: solid(32, 200) holds 4096 bytes.
RgbaImage solid(std::uint32_t size, std::uint8_t red) {
    RgbaImage image{size, size, {}};
    for (std::uint32_t i = 0; i < size * size; ++i) image.rgba.insert(image.rgba.end(), {red, 20, 30, 255});
    return image;
}

std::shared_ptr<ShellCore> make_core() {
    ShellCoreOptions options;
    options.context = build_context();
    options.context.windows.clear();  // no browser windows here
    options.desktop = make_win32_desktop();
    return ShellCore::create(std::move(options));
}

TEST(Win32Desktop, IconsFromRgba) {
    HICON icon = static_cast<HICON>(icon_from_rgba(solid(32, 200)));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, 32);
    EXPECT_EQ(bitmap.bmHeight, 32);
    // GetIconInfo gives the caller copies of both bitmaps, which DestroyIcon does not free.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    RgbaImage short_image = solid(16, 1);
    // 1023 bytes are left where 16 x 16 pixels need 1024, so no icon may be made.
    short_image.rgba.pop_back();
    EXPECT_EQ(icon_from_rgba(short_image), nullptr);
}

// The loop pumps window messages and still wakes for closures and exits from other threads.
TEST(Win32Desktop, LoopWakesForWorkAndExitsWithTheCode) {
    auto core = make_core();
    std::thread other;
    bool tray_made = false;
    int code = core->run({}, [&](App& app) -> ShellStatus {
        TrayConfig config;
        config.id = "main-tray";
        config.icon = solid(32, 10);
        config.tooltip = "Ostrelle (Microphone not in use)";
        auto tray = app.create_tray(config);
        tray_made = tray.has_value();
        if (tray) {
            (void)(*tray)->set_icon(solid(32, 250));
            (void)(*tray)->set_tooltip("Ostrelle (Muted)");
        }
        other = std::thread([&app] {
            (void)app.run_on_main_thread([&app] { app.exit(3); });
        });
        return {};
    });
    // `other` lives outside the setup function because destroying a thread that is still joinable
    // ends the process.
    other.join();
    EXPECT_TRUE(tray_made);
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(core->available_monitors().has_value());
}

TEST(Win32Desktop, EndOfSessionEndsTheLoop) {
    auto core = make_core();
    int exits = 0;
    int code = core->run(
        [&](App&, RunEvent& event) { exits += event.kind == RunEvent::Kind::Exit; },
        [&](App&) -> ShellStatus {
            HWND window = FindWindowW(L"OstrelleShellDesktop", nullptr);
            // FindWindowW sees top-level windows only; a message-only window is found under
            // HWND_MESSAGE.
            if (!window) window = FindWindowExW(HWND_MESSAGE, nullptr, L"OstrelleShellDesktop", nullptr);
            if (!window) return tl::unexpected(std::string("no desktop window"));
            // Posted rather than sent, so the loop handles it after setup has returned.
            PostMessageW(window, WM_ENDSESSION, TRUE, 0);
            return {};
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(core->setup_error());
}

}  // namespace
}  // namespace ostrelle::platform::shell::win32
