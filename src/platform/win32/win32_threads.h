// The system's threads (_beginthreadex, through the kit's platform::spawn_thread).
#pragma once

#include "platform/threads.h"

namespace ostrelle::platform::win32 {

class Win32Threads final : public Threads {
public:
    SystemResult<platform::JoinHandle> spawn(std::string name, std::function<void()> body,
                                             platform::ThreadOptions options = {}) override;
};

}  // namespace ostrelle::platform::win32
