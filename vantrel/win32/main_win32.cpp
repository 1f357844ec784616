// vantrel's process: the driver manager's result is the exit code, and nothing runs after it.
#include <windows.h>

#include "setup_common/win32/win32_seams.h"
#include "vantrel/core/vantrel_main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    namespace w = ostrelle::setup::win32;
    auto boxes = w::make_boxes();
    auto setup_api = w::make_setup_api();
    auto services = w::make_services();
    auto files = w::make_system_files();
    auto wave = w::make_wave_registry();
    auto timing = w::make_timing();
    ostrelle::vantrel::VantrelSystem system{*boxes, *setup_api, *services, *files, *wave, *timing};
    ExitProcess(static_cast<UINT>(ostrelle::vantrel::vantrel_main(system)));
}
