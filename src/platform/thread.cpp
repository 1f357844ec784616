/*
 * Runs a caller's function on a native thread and reports how it ended. spawn_thread creates a
 * record shared by the new thread and the returned handle, so it stays alive when either side goes
 * first. The thread writes its failure there before setting the finished flag, and join() reads it
 * after the native join.
 */
#include "platform/thread.h"

#include <exception>
#include <utility>

#include "platform/log_sink.h"
#include "platform/os.h"

namespace ostrelle::platform {

namespace {

constexpr std::string_view kTarget = "ostrelle::base::thread";

// Call only from inside a catch block: the bare rethrow needs an exception in flight.
std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void run_body(const std::shared_ptr<detail::ThreadShared>& shared, const std::function<void()>& body) {
    try {
        set_current_thread_name(shared->name);
        body();
    } catch (...) {
        shared->failed = true;
        shared->failure = describe_current_exception();
        // Logging must not throw past this point either: the process outlives every thread.
        try {
            PLATFORM_LOG_ERROR(kTarget, "Thread ended by an uncaught exception",
                               platform::log_text_field("thread", shared->name),
                               platform::log_field("error", shared->failure));
        } catch (...) {
        }
    }
    // The release store pairs with the acquire load in is_finished(), publishing the failure
    // fields written above.
    shared->finished.store(true, std::memory_order_release);
}

}  // namespace

// Defaulted here because NativeThread is only declared in the header and unique_ptr needs the
// complete type to destroy it.
JoinHandle::JoinHandle() = default;
JoinHandle::JoinHandle(JoinHandle&&) noexcept = default;
JoinHandle& JoinHandle::operator=(JoinHandle&&) noexcept = default;
JoinHandle::~JoinHandle() = default;

const std::string& JoinHandle::name() const {
    // A reference is returned, so a default-constructed or moved-from handle needs a string that
    // outlives the call.
    static const std::string empty;
    return shared_ ? shared_->name : empty;
}

bool JoinHandle::is_finished() const {
    return !shared_ || shared_->finished.load(std::memory_order_acquire);
}

bool JoinHandle::joinable() const {
    return native_ && native_->joinable();
}

base::Status JoinHandle::join() {
    // A second join() ends here, since the native thread is no longer joinable after the first.
    if (!joinable()) return base::fail("thread is not joinable");
    native_->join();
    if (shared_->failed) {
        return base::fail(base::Error(fmt::format("thread '{}' ended by an exception", shared_->name),
                                      base::Error(shared_->failure)));
    }
    return {};
}

platform::SystemResult<JoinHandle> spawn_thread(std::string name, std::function<void()> body, ThreadOptions options) {
    auto shared = std::make_shared<detail::ThreadShared>();
    shared->name = std::move(name);
    auto native = os::start_thread([shared, body = std::move(body)] { run_body(shared, body); }, options.stack_size);
    if (!native) return tl::unexpected(native.error());
    JoinHandle handle;
    handle.shared_ = std::move(shared);
    handle.native_ = std::move(*native);
    return handle;
}

}  // namespace ostrelle::platform
