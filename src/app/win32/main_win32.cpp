// The program's entry on Windows: a GUI program (no console), its arguments from the command line.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "base/utf.h"
#include "platform/host.h"
#include "platform/shell/browser/browser_launcher.h"
#include "platform/shell/win32/win32_desktop.h"

namespace {

std::vector<std::string> launch_arguments() {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) return out;
    for (int i = 1; i < count; ++i) {
        out.push_back(ostrelle::base::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(words[i]))));
    }
    LocalFree(words);
    return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    (void)ostrelle::app::watch_termination();
    auto platform = ostrelle::platform::host();
    if (!platform) return 1;
    ostrelle::app::ProgramParts parts;
    parts.desktop = [] { return ostrelle::platform::shell::win32::make_win32_desktop(); };
    // The pages' windows are the system's Edge in app mode.
    parts.front_end = [](ostrelle::platform::shell::NativeDesktop&) {
        ostrelle::app::FrontEndParts front;
        front.launcher = ostrelle::platform::shell::browser::make_system_browser_launcher();
        return front;
    };
    ostrelle::app::end_process(ostrelle::app::run(**platform, launch_arguments(), std::move(parts)));
}
