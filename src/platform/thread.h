// Named threads that cannot end the process: spawn_thread names the thread for the system and for
// log lines, and turns anything escaping the body into an ERROR line and a finished handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/system_error.h"

namespace ostrelle::platform::os {
class NativeThread;
}

namespace ostrelle::platform {

struct ThreadOptions {
    std::size_t stack_size = 0;  // bytes; 0 keeps the system default
};

namespace detail {
struct ThreadShared {
    std::string name;
    std::atomic<bool> finished{false};
    bool failed = false;  // failed and failure are written before `finished`, read only after it
    std::string failure;
};
}  // namespace detail

// The owner's end of a spawned thread. Dropping a handle that was not joined detaches the thread.
class JoinHandle {
public:
    JoinHandle();
    JoinHandle(JoinHandle&&) noexcept;
    JoinHandle& operator=(JoinHandle&&) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();

    // The full name given to spawn_thread.
    const std::string& name() const;
    // True once the body has returned or thrown.
    bool is_finished() const;
    bool joinable() const;
    // Waits for the thread. An error when the body ended by an exception (its text is the cause),
    // or when there is nothing left to join.
    base::Status join();

private:
    friend platform::SystemResult<JoinHandle> spawn_thread(std::string name, std::function<void()> body,
                                                           ThreadOptions options);
    std::shared_ptr<detail::ThreadShared> shared_;
    std::unique_ptr<platform::os::NativeThread> native_;
};

// Starts `body` on a new thread called `name`. A thread the system cannot start is its error, to
// which the caller adds what the thread was for ("failed to spawn ... thread").
platform::SystemResult<JoinHandle> spawn_thread(std::string name, std::function<void()> body,
                                                ThreadOptions options = {});

// The full name of the calling thread as given to spawn_thread (or set_current_thread_name);
// empty for threads started otherwise.
std::string_view current_thread_name();

// Names the calling thread for the system and for current_thread_name().
void set_current_thread_name(std::string_view name);

}  // namespace ostrelle::platform
