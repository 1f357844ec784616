#include "platform/win32/win32_mmcss.h"

// avrt.h builds on windows.h, which must come first.
// clang-format off
#include <windows.h>
#include <avrt.h>
// clang-format on

#include <string>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

SystemResult<MmcssHandle> Win32Mmcss::set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) {
    const std::wstring name(task.begin(), task.end());
    DWORD index = task_index;
    const HANDLE handle = AvSetMmThreadCharacteristicsW(task.empty() ? nullptr : name.c_str(), &index);
    // The last error belongs to this call only until the thread's next system call (a lock, an
    // allocation): read it first.
    if (is_missing(handle)) return last_failure();
    task_index = index;
    return reinterpret_cast<MmcssHandle>(handle);
}

SystemStatus Win32Mmcss::revert_thread_characteristics(MmcssHandle handle) {
    if (!AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(handle))) return last_failure();
    return {};
}

std::uint32_t Win32Mmcss::current_thread_id() {
    return GetCurrentThreadId();
}

}  // namespace ostrelle::platform::win32
