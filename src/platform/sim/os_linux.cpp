// The runtime kit's OS services on Linux: pthreads, futexes and errno texts.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/os.h"

namespace ostrelle::platform::os {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit integers");

// The kernel call takes a plain mutable pointer even for a wait, which only reads the word. The
// cast leans on the size and lock-free checks asserted above.
std::uint32_t* futex_word(const std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

long futex(std::uint32_t* addr, int op, std::uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

// Linux keeps 15 bytes of a thread name; cut at a character boundary so tools show valid UTF-8.
std::string kernel_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    // name[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back. With 14 ASCII letters followed by a two-byte character,
    // name[15] is a continuation byte, cut drops to 14 and the whole character goes.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

// strerror_r comes in a GNU (returns the text) and an XSI (fills the buffer) flavour.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
    return text;
}

// Joins its thread at most once. A handle destroyed without a join detaches the thread, which then
// runs on and frees its own resources when it ends.
class PosixThread final : public NativeThread {
public:
    explicit PosixThread(pthread_t handle) : handle_(handle) {}
    ~PosixThread() override {
        if (joinable_) pthread_detach(handle_);
    }
    void join() override {
        if (!joinable_) return;
        joinable_ = false;
        pthread_join(handle_, nullptr);
    }
    bool joinable() const override { return joinable_; }

private:
    pthread_t handle_;
    bool joinable_ = true;
};

void* thread_entry(void* arg) {
    // Takes over the heap-allocated function from start_thread, so it and what it captured are
    // destroyed on this thread once the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    const std::string kernel_name = kernel_thread_name(name);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current_thread_system_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

std::uint32_t current_thread_id() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// The kernel compares the word with expected as part of going to sleep, so a change followed by a
// wake cannot slip in between. A signal can also end the wait, so callers must look at the word
// again.
void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    futex(futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr);
}

// False means the time ran out. A wake, a word that already differs and a signal all give true, so
// true does not prove that the word changed. A timeout of 1.5 s becomes tv_sec 1 and tv_nsec
// 500000000.
bool wait_on_address_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                         std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((timeout - secs).count());
    if (futex(futex_word(word), FUTEX_WAIT_PRIVATE, expected, &ts) == 0) return true;
    return errno != ETIMEDOUT;
}

void wake_one_on_address(std::atomic<std::uint32_t>& word) {
    futex(futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void wake_all_on_address(std::atomic<std::uint32_t>& word) {
    futex(futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

SystemResult<std::unique_ptr<NativeThread>> start_thread(std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return system_failure(system_error(static_cast<std::uint32_t>(rc)));
    if (stack_size != 0) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        std::size_t size = stack_size < minimum ? minimum : stack_size;
        // Rounds up to whole pages: with 4096-byte pages, 100000 leaves a remainder of 1696 and
        // becomes 102400. Where rounding up would overflow, the largest multiple of the page size
        // is used.
        if (size % page != 0) size = size > SIZE_MAX - page ? SIZE_MAX - SIZE_MAX % page : size + page - size % page;
        rc = pthread_attr_setstacksize(&attr, size);
    }
    pthread_t handle{};
    auto* arg = new std::function<void()>(std::move(body));
    // The new thread owns arg only if it was created. After a failure here or in setting the stack
    // size, nobody else will free it, so the error path below does.
    if (rc == 0) rc = pthread_create(&handle, &attr, thread_entry, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return system_failure(system_error(static_cast<std::uint32_t>(rc)));
    }
    return std::unique_ptr<NativeThread>(std::make_unique<PosixThread>(handle));
}

std::string error_message(std::uint32_t code) {
    char buf[256] = {};
    // The return type of strerror_r selects the helper: an int is a status and the text is in buf,
    // while a pointer is the text itself and may point elsewhere.
    const char* text = strerror_result(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace ostrelle::platform::os
