// The Multimedia Class Scheduler Service, shaped as the system offers it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelle::platform {

using MmcssHandle = std::uintptr_t;
inline constexpr MmcssHandle kNullMmcssHandle = 0;
inline constexpr MmcssHandle kInvalidMmcssHandle = ~MmcssHandle{0};

class Mmcss {
public:
    virtual ~Mmcss() = default;
    // Registers the calling thread with a task. Returns the task handle (null or invalid on
    // failure, with the thread's last error set). `task_index` is in and out, as the system's is.
    virtual MmcssHandle set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) = 0;
    // Undoes a registration of the calling thread. False on failure, with the last error set.
    virtual bool revert_thread_characteristics(MmcssHandle handle) = 0;
    // The calling thread's last error, as the system's text.
    virtual std::string last_error_text() = 0;
    // The operating system's id of the calling thread.
    virtual std::uint32_t current_thread_id() = 0;
};

}  // namespace ostrelle::platform
