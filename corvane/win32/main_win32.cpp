// corvane's process: DLLs only from System32, then the spine, then ExitProcess with the report's
// exit code.
#include <windows.h>

#include <array>

#include "corvane/core/corvane_main.h"
#include "setup_common/win32/win32_seams.h"

// The payload, embedded by payload.S in the order of the payload table.
extern "C" const unsigned char ostrelle_payload_0[], ostrelle_payload_0_end[];
extern "C" const unsigned char ostrelle_payload_1[], ostrelle_payload_1_end[];
extern "C" const unsigned char ostrelle_payload_2[], ostrelle_payload_2_end[];
extern "C" const unsigned char ostrelle_payload_3[], ostrelle_payload_3_end[];
extern "C" const unsigned char ostrelle_payload_4[], ostrelle_payload_4_end[];
extern "C" const unsigned char ostrelle_payload_5[], ostrelle_payload_5_end[];

namespace {

std::span<const std::uint8_t> bytes(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

int wmain() {
    // Before anything can load a DLL: none from the program's own folder or the current one.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::array<ostrelle::corvane::PayloadEntry, 6> payload = {{
        {"vantrel/x64/vantrel.exe", bytes(ostrelle_payload_0, ostrelle_payload_0_end)},
        {"vantrel/x86/vantrel.exe", bytes(ostrelle_payload_1, ostrelle_payload_1_end)},
        {"driver/ostrelle_353e0825.inf", bytes(ostrelle_payload_2, ostrelle_payload_2_end)},
        {"driver/ostrelle_353e0825.cat", bytes(ostrelle_payload_3, ostrelle_payload_3_end)},
        {"driver/x64/ostrelle_353e0825.sys", bytes(ostrelle_payload_4, ostrelle_payload_4_end)},
        {"driver/x86/ostrelle_353e0825.sys", bytes(ostrelle_payload_5, ostrelle_payload_5_end)},
    }};
    namespace w = ostrelle::setup::win32;
    auto console = w::make_console();
    auto elevation = w::make_elevation();
    auto children = w::make_children();
    auto staging = w::make_staging_files();
    auto audio = w::make_audio_system();
    auto setup_api = w::make_setup_api();
    auto timing = w::make_timing();
    ostrelle::corvane::CorvaneSystem system{*console, *elevation, *children, *staging, *audio, *setup_api, *timing};
    const std::int32_t code = ostrelle::corvane::corvane_main(system, payload);
    ExitProcess(static_cast<UINT>(code));
}
