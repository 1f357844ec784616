#include "hotkey/runtime/start_thread.h"

#include "base/thread.h"

namespace ostrelle::hotkey {

base::Status start_detached_thread(std::string name, std::function<void()> body) {
    auto handle = base::spawn_thread(std::move(name), std::move(body));
    if (!handle) return base::fail(handle.error());
    return {};  // the handle goes out of scope unjoined: the thread runs on, detached
}

}  // namespace ostrelle::hotkey
