// The driver's support library, portable part: start-up with the system version, pool allocation
// through the kernel layer's backend, re-entrant locks over a kernel primitive, an intrusive list
// and the reference-counted object model. The kernel layer (lumaduct/nt or the Linux stand-in)
// supplies the backend and the lock primitives; nothing here calls the kernel itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/status.h"

namespace lumaduct::core {

inline constexpr std::uint32_t kWindowsXp = 0x0501;
inline constexpr std::uint32_t kWindowsVista = 0x0600;
inline constexpr std::uint32_t kWindows8 = 0x0602;

// Flags of pool_allocate. Every allocation of the driver uses 0.
inline constexpr std::uint32_t kPoolPaged = 0x1;
inline constexpr std::uint32_t kPoolZero = 0x2;
inline constexpr std::uint32_t kPoolExecutable = 0x4;

enum class PoolType : std::uint8_t { Paged, NonPaged, NonPagedNx };

// Plain non-paged pool before Windows 8, which has no non-executable pool.
PoolType pool_type_for(std::uint32_t flags, std::uint32_t system_version);

// Where memory comes from: the kernel pool in the image, an accounting pool in the simulation.
class PoolBackend {
public:
    virtual void* allocate(std::size_t size, PoolType type) = 0;
    virtual void release(void* memory) = 0;

protected:
    ~PoolBackend() = default;
};

struct ListNode {
    ListNode* prev = nullptr;
    ListNode* next = nullptr;
};

struct List {
    ListNode* first = nullptr;
    ListNode* last = nullptr;
    std::uint32_t count = 0;
};

void list_append(List& list, ListNode& node);
void list_remove(List& list, ListNode& node);
ListNode* list_remove_first(List& list);

using ExitCallback = void (*)(void* context);
// Called with the size that could not be allocated; true asks for another attempt.
using LowMemoryCallback = bool (*)(std::size_t size, void* context);

class SupportLibrary {
public:
    // Idempotent: a second call returns the first result.
    bool start(std::uint32_t system_version, std::uint64_t performance_frequency, PoolBackend& pool);
    // Runs and frees the exit callbacks, then the list; the library may be started again.
    void stop();

    bool initialised() const { return initialised_; }
    std::uint32_t system_version() const { return system_version_; }
    std::uint64_t performance_frequency() const { return performance_frequency_; }

    void* pool_allocate(std::size_t size, std::uint32_t flags);
    void pool_free(void* memory);

    bool add_exit_callback(ExitCallback callback, void* context);
    void set_low_memory_callback(LowMemoryCallback callback, void* context);

private:
    struct ExitNode : ListNode {
        ExitCallback callback;
        void* context;
    };

    bool started_ = false;
    bool start_result_ = false;
    bool initialised_ = false;
    std::uint32_t system_version_ = 0;
    std::uint64_t performance_frequency_ = 0;
    PoolBackend* pool_ = nullptr;
    List* exit_callbacks_ = nullptr;
    LowMemoryCallback low_memory_ = nullptr;
    void* low_memory_context_ = nullptr;
};

// A lock the owning thread may take again. `Primitive` supplies acquire(), release() and a static
// current_thread() returning a thread identity; the mutex and spin-lock kinds differ only there.
template <typename Primitive>
class ReentrantLock {
public:
    void acquire() {
        const void* self = Primitive::current_thread();
        if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == self) {
            ++recursion_;
            return;
        }
        primitive_.acquire();
        __atomic_store_n(&owner_, self, __ATOMIC_RELAXED);
        ++recursion_;
    }
    void release() {
        if (--recursion_ == 0) {
            __atomic_store_n(&owner_, static_cast<const void*>(nullptr), __ATOMIC_RELAXED);
            primitive_.release();
        }
    }
    bool held_by_caller() const { return __atomic_load_n(&owner_, __ATOMIC_RELAXED) == Primitive::current_thread(); }
    std::uint32_t recursion() const { return recursion_; }
    Primitive& primitive() { return primitive_; }

private:
    Primitive primitive_;
    const void* owner_ = nullptr;
    std::uint32_t recursion_ = 0;
};

template <typename Lock>
class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.acquire(); }
    ~LockGuard() { lock_.release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

inline constexpr Guid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The non-delegating half of every driver object: a locked reference count that starts at 0
// (the creator takes the first reference), the outer unknown (the object itself unless
// aggregated) and destruction when the last reference goes.
class UnknownBase {
public:
    std::int32_t non_delegating_add_ref() { return __atomic_add_fetch(&references_, 1, __ATOMIC_SEQ_CST); }
    std::int32_t non_delegating_release() {
        const std::int32_t left = __atomic_sub_fetch(&references_, 1, __ATOMIC_SEQ_CST);
        if (left == 0) {
            destroy(true);
            return 0;
        }
        return left;
    }
    // The base answers IID_IUnknown with the object itself; objects add their interfaces. A found
    // interface carries a new reference; otherwise *out is null and the result is
    // STATUS_INVALID_PARAMETER.
    virtual NtStatus non_delegating_query_interface(const Guid& iid, void** out) {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        if (iid == IID_IUnknown) {
            *out = this;
            non_delegating_add_ref();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The destructor with the free flag: runs the object's teardown and, when set, returns its
    // memory.
    virtual void destroy(bool free_memory) = 0;

    UnknownBase* outer() const { return outer_; }
    std::int32_t references() const { return __atomic_load_n(&references_, __ATOMIC_SEQ_CST); }

protected:
    explicit UnknownBase(UnknownBase* outer = nullptr) : outer_(outer != nullptr ? outer : this) {}
    ~UnknownBase() = default;
    UnknownBase(const UnknownBase&) = delete;
    UnknownBase& operator=(const UnknownBase&) = delete;

private:
    UnknownBase* outer_;
    std::int32_t references_ = 0;
};

}  // namespace lumaduct::core
