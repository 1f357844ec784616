// The driver's re-entrant locks: the support library's lock over a kernel mutex (PASSIVE or APC
// level) or a kernel spin lock (up to DISPATCH_LEVEL), with primitives from kplat.
#pragma once

#include "core/support.h"
#include "driver/kplat.h"
#include "driver/support.h"

namespace lumaduct::driver {

struct KMutexPrimitive {
    kplat::Mutex* mutex = nullptr;
    void acquire() { kplat::mutex_acquire(mutex); }
    void release() { kplat::mutex_release(mutex); }
    static const void* current_thread() { return kplat::current_thread(); }
};

struct KSpinPrimitive {
    kplat::SpinLock* lock = nullptr;
    KIRQL saved_irql = PASSIVE_LEVEL;
    void acquire() { saved_irql = kplat::spin_lock_acquire(lock); }
    void release() { kplat::spin_lock_release(lock, saved_irql); }
    static const void* current_thread() { return kplat::current_thread(); }
};

using MutexLock = core::ReentrantLock<KMutexPrimitive>;
using SpinLock = core::ReentrantLock<KSpinPrimitive>;
using core::LockGuard;

// False when the primitive cannot be allocated.
inline bool init_lock(MutexLock& lock) {
    lock.primitive().mutex = kplat::mutex_create(object_pool());
    return lock.primitive().mutex != nullptr;
}
inline bool init_lock(SpinLock& lock) {
    lock.primitive().lock = kplat::spin_lock_create(object_pool());
    return lock.primitive().lock != nullptr;
}
// Whether the lock's primitive exists (a half-built object may lack it).
inline bool lock_ready(MutexLock& lock) {
    return lock.primitive().mutex != nullptr;
}
inline bool lock_ready(SpinLock& lock) {
    return lock.primitive().lock != nullptr;
}
inline void destroy_lock(MutexLock& lock) {
    if (lock.primitive().mutex != nullptr) {
        kplat::mutex_destroy(lock.primitive().mutex);
        lock.primitive().mutex = nullptr;
    }
}
inline void destroy_lock(SpinLock& lock) {
    if (lock.primitive().lock != nullptr) {
        kplat::spin_lock_destroy(lock.primitive().lock);
        lock.primitive().lock = nullptr;
    }
}

}  // namespace lumaduct::driver
