// The few operating-system services the runtime kit itself needs. Implemented in
// sim/os_linux.cpp (the Linux build) and win32/os_win32.cpp; no other platform dependency here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace ostrelle::platform::os {

// Names the calling thread for debuggers and system tools (Linux keeps 15 bytes).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system keeps it (empty when it keeps none).
std::string current_thread_system_name();

// The operating system's id of the calling thread.
std::uint32_t current_thread_id();

// Blocks while `word` still holds `expected` (futex / WaitOnAddress). May return spuriously.
void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t expected);
// As above, giving up after `timeout` of real time. Returns false on time-out.
bool wait_on_address_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                         std::chrono::nanoseconds timeout);
void wake_one_on_address(std::atomic<std::uint32_t>& word);
void wake_all_on_address(std::atomic<std::uint32_t>& word);

// A started native thread. Destroying a joinable thread detaches it.
class NativeThread {
public:
    virtual ~NativeThread() = default;
    virtual void join() = 0;
    virtual bool joinable() const = 0;
};

// Starts `body` on a new thread with the given stack size (0: the system default).
SystemResult<std::unique_ptr<NativeThread>> start_thread(std::function<void()> body, std::size_t stack_size);

// The system's text for an error code (errno on Linux, GetLastError codes on Windows), without
// trailing line breaks; empty when the system has none.
std::string error_message(std::uint32_t code);
// The code with that text.
inline SystemError system_error(std::uint32_t code) {
    return SystemError{code, error_message(code)};
}

}  // namespace ostrelle::platform::os
