// The Multimedia Class Scheduler Service, shaped as the system offers it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/system_error.h"

namespace ostrelle::platform {

using MmcssHandle = std::uintptr_t;
inline constexpr MmcssHandle kNullMmcssHandle = 0;
inline constexpr MmcssHandle kInvalidMmcssHandle = ~MmcssHandle{0};

class Mmcss {
public:
    virtual ~Mmcss() = default;
    // Registers the calling thread with a task (an empty task is no name, which the system
    // refuses). The task handle, never null or the invalid-handle value; or the error of this call
    // itself, read from the thread's last error before anything else can change it.
    // `task_index` is in and out, as the system's is.
    virtual SystemResult<MmcssHandle> set_thread_characteristics(std::u16string_view task,
                                                                 std::uint32_t& task_index) = 0;
    // Undoes a registration of the calling thread.
    virtual SystemStatus revert_thread_characteristics(MmcssHandle handle) = 0;
    // The operating system's id of the calling thread.
    virtual std::uint32_t current_thread_id() = 0;
};

}  // namespace ostrelle::platform
