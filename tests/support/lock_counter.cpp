// The wrapped lock functions: each counts, then calls the C library's own (__real_...), which the
// linker's --wrap option provides (CMakeLists.txt). Handles are passed through untouched, so no
// system declaration is needed here.
#include "support/lock_counter.h"

namespace ostrelle::testing {

namespace {
thread_local std::size_t t_locks = 0;
}  // namespace

std::size_t locks_on_this_thread() {
    return t_locks;
}

}  // namespace ostrelle::testing

extern "C" {

int __real_pthread_mutex_lock(void* lock);
int __real_pthread_mutex_trylock(void* lock);
int __real_pthread_mutex_timedlock(void* lock, const void* deadline);
int __real_pthread_rwlock_rdlock(void* lock);
int __real_pthread_rwlock_wrlock(void* lock);
int __real_pthread_rwlock_tryrdlock(void* lock);
int __real_pthread_rwlock_trywrlock(void* lock);
int __real_pthread_spin_lock(void* lock);

int __wrap_pthread_mutex_lock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_mutex_lock(lock);
}
int __wrap_pthread_mutex_trylock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_mutex_trylock(lock);
}
int __wrap_pthread_mutex_timedlock(void* lock, const void* deadline) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_mutex_timedlock(lock, deadline);
}
int __wrap_pthread_rwlock_rdlock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_rwlock_rdlock(lock);
}
int __wrap_pthread_rwlock_wrlock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_rwlock_wrlock(lock);
}
int __wrap_pthread_rwlock_tryrdlock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_rwlock_tryrdlock(lock);
}
int __wrap_pthread_rwlock_trywrlock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_rwlock_trywrlock(lock);
}
int __wrap_pthread_spin_lock(void* lock) {
    ++ostrelle::testing::t_locks;
    return __real_pthread_spin_lock(lock);
}

}  // extern "C"
