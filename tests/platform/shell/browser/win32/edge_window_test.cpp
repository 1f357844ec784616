// The browser launcher of the Windows build against a stand-in browser: the launcher starts it
// with the page's address and finds its top-level window by its process and the one-time title;
// topmost and hiding then act on that window. Needs a display (top-level windows), like the tray
// test it runs beside.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/shell/browser/win32/edge_launcher.h"

namespace ostrelle::platform::shell::browser {
namespace {

std::filesystem::path beside_this_program(const wchar_t* name) {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return std::filesystem::path(path).parent_path() / name;
}

NativeWindowHandle wait_for_window(BrowserProcess& browser, const std::string& marker) {
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (NativeWindowHandle handle = browser.find_window(marker)) return handle;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

DWORD owner_of(NativeWindowHandle handle) {
    DWORD owner = 0;
    GetWindowThreadProcessId(static_cast<HWND>(handle), &owner);
    return owner;
}

TEST(EdgeLauncherOnDisplay, FindsTheBrowsersWindowByProcessAndOneTimeTitle) {
    auto launcher = make_edge_launcher(beside_this_program(L"platform_shell_fake_browser.exe"));
    BrowserLaunch launch;
    launch.label = "main";
    launch.url = "http://127.0.0.1:50000/index.html#ow=0123&wt=ostrelle-5e1f";
    launch.profile = std::filesystem::temp_directory_path() / ("ostrelle-edge-test-" + std::to_string(GetCurrentProcessId()));
    auto process = launcher->launch(launch);
    ASSERT_TRUE(process.has_value()) << process.error();
    BrowserProcess& browser = **process;
    EXPECT_TRUE(browser.has_native_window());
    EXPECT_TRUE(std::filesystem::is_directory(launch.profile));

    const NativeWindowHandle handle = wait_for_window(browser, "ostrelle-5e1f");
    ASSERT_NE(handle, nullptr) << "the browser's window was not found";
    const HWND hwnd = static_cast<HWND>(handle);
    EXPECT_NE(owner_of(handle), GetCurrentProcessId());
    // Another title in the same process is not the page's window.
    EXPECT_EQ(browser.find_window("ostrelle-other"), nullptr);
    // A second browser showing the same title: each process finds its own window.
    auto other = launcher->launch(launch);
    ASSERT_TRUE(other.has_value()) << other.error();
    const NativeWindowHandle other_handle = wait_for_window(**other, "ostrelle-5e1f");
    ASSERT_NE(other_handle, nullptr);
    EXPECT_NE(other_handle, handle);
    EXPECT_NE(owner_of(other_handle), owner_of(handle));
    EXPECT_EQ(browser.find_window("ostrelle-5e1f"), handle);
    (*other)->terminate();

    // The handle also carries topmost and hiding.
    EXPECT_TRUE(browser.set_topmost(true));
    EXPECT_TRUE(browser.show(false));
    for (int attempt = 0; attempt < 250 && IsWindowVisible(hwnd); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);

    browser.terminate();
    EXPECT_FALSE(browser.running());
    std::error_code ignored;
    std::filesystem::remove_all(launch.profile, ignored);
}

}  // namespace
}  // namespace ostrelle::platform::shell::browser
