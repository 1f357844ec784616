#include "platform/os.h"
#include "platform/thread.h"

namespace ostrelle::platform {

namespace {
// The whole name: the system may keep only part of it.
thread_local std::string t_name;
}  // namespace

std::string_view current_thread_name() {
    return t_name;
}

void set_current_thread_name(std::string_view name) {
    t_name.assign(name);
    os::set_current_thread_name(name);
}

}  // namespace ostrelle::platform
