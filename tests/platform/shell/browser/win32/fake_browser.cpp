// Stands in for the browser in app mode: one top-level window titled with the one-time title its
// page would show first (the `wt=` value in the fragment of the --app address), until it is ended.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::wstring one_time_title() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::wstring title;
    for (int i = 1; i < count && title.empty(); ++i) {
        const std::wstring arg = args[i];
        if (arg.rfind(L"--app=", 0) != 0) continue;
        const auto fragment = arg.find(L'#');
        const auto marker = arg.find(L"wt=", fragment == std::wstring::npos ? 0 : fragment);
        if (marker == std::wstring::npos) continue;
        title = arg.substr(marker + 3, arg.find(L'&', marker) - (marker + 3));
    }
    LocalFree(args);
    return title;
}

}  // namespace

int main() {
    const std::wstring title = one_time_title();
    if (title.empty()) return 2;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"FakeBrowserApp";
    RegisterClassExW(&window_class);
    HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  40, 40, 400, 300, nullptr, nullptr, window_class.hInstance, nullptr);
    if (!window) return 3;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
