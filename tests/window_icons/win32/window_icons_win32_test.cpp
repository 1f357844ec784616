// The executable's icon group on a real window: both sizes load from the resources and reach the
// window through WM_SETICON.
#include <windows.h>

#include <gtest/gtest.h>

#include "widget/fake_app.h"
#include "window_icons/window_icons.h"

namespace ostrelle::window_icons {
namespace {

// Each size goes through the resource loader separately, and the colour bitmap's own dimensions
// show what was really delivered.
TEST(WindowIconsWin32, TheIconGroupLoadsAtBothSizes) {
    HMODULE module = GetModuleHandleW(nullptr);
    for (int size : {16, 24, 32, 48, 64, 256}) {
        // LR_SHARED leaves the icon owned by the system, so the test must not call DestroyIcon on
        // it.
        HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(kAppIconResourceId), IMAGE_ICON, size, size, LR_SHARED);
        ASSERT_NE(icon, nullptr) << size << ": " << GetLastError();
        ICONINFO info{};
        // GetIconInfo creates new copies of both bitmaps, which the caller owns, hence the two
        // DeleteObject calls on every pass.
        ASSERT_TRUE(GetIconInfo(static_cast<HICON>(icon), &info));
        BITMAP bitmap{};
        ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
        EXPECT_EQ(bitmap.bmWidth, size);
        EXPECT_EQ(bitmap.bmBitsPixel, 32);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
}

TEST(WindowIconsWin32, BigAndSmallIconsReachTheWindow) {
    // Message-only: it needs no display, and the default window procedure keeps its icons alike.
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"icons", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
    testing::FakeWindow window("main");
    // Swapping in the real HWND makes the WM_SETICON messages go to a window that can be asked for
    // its icons afterwards.
    window.handle = hwnd;
    set_window_icons(window);
    const auto big = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0));
    const auto small = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0));
    EXPECT_NE(big, nullptr);
    EXPECT_NE(small, nullptr);
    // Two distinct handles rule out one icon having been sent for both slots.
    EXPECT_NE(big, small);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(small, &info));
    BITMAP bitmap{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
    // GetSystemMetrics returns 0 on failure, and 16 is then the expected small width, the same
    // fallback the metrics test checks.
    const int expected = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
    EXPECT_EQ(bitmap.bmWidth, expected);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyWindow(hwnd);
}

}  // namespace
}  // namespace ostrelle::window_icons
