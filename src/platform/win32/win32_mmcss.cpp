#include "platform/win32/win32_mmcss.h"

// avrt.h builds on windows.h, which must come first.
// clang-format off
#include <windows.h>
#include <avrt.h>
// clang-format on

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

MmcssHandle Win32Mmcss::set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) {
    const std::wstring name(task.begin(), task.end());
    DWORD index = task_index;
    HANDLE handle = AvSetMmThreadCharacteristicsW(name.c_str(), &index);
    // The last error must survive until the caller reads it: nothing below touches it.
    task_index = index;
    return reinterpret_cast<MmcssHandle>(handle);
}

bool Win32Mmcss::revert_thread_characteristics(MmcssHandle handle) {
    return AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(handle)) != FALSE;
}

std::string Win32Mmcss::last_error_text() {
    return system_error(GetLastError()).text();
}

std::uint32_t Win32Mmcss::current_thread_id() {
    return GetCurrentThreadId();
}

}  // namespace ostrelle::platform::win32
