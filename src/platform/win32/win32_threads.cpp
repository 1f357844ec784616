/*
 * Starts threads by handing name, body and options to platform::spawn_thread; name and body are
 * moved, not copied.
 */
#include "platform/win32/win32_threads.h"

namespace ostrelle::platform::win32 {

SystemResult<platform::JoinHandle> Win32Threads::spawn(std::string name, std::function<void()> body,
                                                       platform::ThreadOptions options) {
    return platform::spawn_thread(std::move(name), std::move(body), options);
}

}  // namespace ostrelle::platform::win32
