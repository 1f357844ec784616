// MMCSS through avrt.dll.
#pragma once

#include "platform/mmcss.h"

namespace ostrelle::platform::win32 {

// Puts a thread under an MMCSS task and takes it out again; the handle from
// set_thread_characteristics is what revert_thread_characteristics needs.
class Win32Mmcss final : public Mmcss {
public:
    SystemResult<MmcssHandle> set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) override;
    SystemStatus revert_thread_characteristics(MmcssHandle handle) override;
    std::uint32_t current_thread_id() override;
};

}  // namespace ostrelle::platform::win32
