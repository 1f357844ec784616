// The system's threads (_beginthreadex, through the kit's base::spawn_thread).
#pragma once

#include "platform/threads.h"

namespace ostrelle::platform::win32 {

class Win32Threads final : public Threads {
public:
    SystemResult<base::JoinHandle> spawn(std::string name, std::function<void()> body,
                                         base::ThreadOptions options = {}) override;
};

}  // namespace ostrelle::platform::win32
