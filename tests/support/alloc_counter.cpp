/*
 * Puts counting versions of the global operator new and delete on top of malloc and free. The
 * operators forward to a few helpers, chosen by whether an alignment is given and whether failure
 * throws or returns null. All paths end in allocate and release, where the calling thread's
 * counters move. Aligned blocks have their own layout, so they must be freed by the aligned forms.
 * A block freed on another thread counts as a free there, so one thread's two counts need not
 * match.
 */
#include "support/alloc_counter.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace ostrelle::testing {

namespace {

// Plain integers in static thread storage: counting neither allocates nor locks.
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_frees = 0;

// Counts before malloc is tried, so a failed attempt counts too. Size 0 becomes 1 because
// malloc(0) may return null, which the callers would take for failure.
void* allocate(std::size_t size) {
    ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}

// Deleting null is allowed and does nothing, so it is not counted.
void release(void* pointer) {
    if (pointer == nullptr) return;
    ++t_frees;
    std::free(pointer);
}

// Over-aligned blocks: malloc'd with room to align, the original pointer kept just before the
// aligned one (portable, where aligned_alloc is missing from the C library).
void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // Room for the stored pointer and for moving the start forward by up to align - 1 bytes. One
    // call to allocate, so an aligned block counts once.
    void* raw = allocate(size + align + sizeof(void*));
    if (raw == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    // Rounds up to a multiple of align, which must be a power of two. With 8-byte pointers, align
    // 64 and raw at 0x1010, start is 0x1018, adding 63 gives 0x1057 and the mask leaves 0x1040;
    // the original pointer then sits at 0x1038.
    const std::uintptr_t aligned = (start + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    reinterpret_cast<void**>(aligned)[-1] = raw;
    return reinterpret_cast<void*>(aligned);
}

// Null has to be caught first, because the original pointer is read from just before the block.
void release_aligned(void* pointer) {
    if (pointer == nullptr) return;
    release(static_cast<void**>(pointer)[-1]);
}

void* allocate_or_throw(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate_aligned(size, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

std::size_t allocations_on_this_thread() {
    return t_allocations;
}

std::size_t frees_on_this_thread() {
    return t_frees;
}

}  // namespace ostrelle::testing

using ostrelle::testing::allocate;
using ostrelle::testing::allocate_aligned;
using ostrelle::testing::allocate_aligned_or_throw;
using ostrelle::testing::allocate_or_throw;
using ostrelle::testing::release;
using ostrelle::testing::release_aligned;

// Replacement operators must be defined in the global namespace, hence the using-declarations
// above.
void* operator new(std::size_t size) {
    return allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size);
}
// The nothrow forms report failure by returning null, so they skip the throwing helper.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
    return allocate_aligned_or_throw(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate_aligned_or_throw(size, a);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, a);
}

void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
// The size is not needed, as free works from the pointer alone.
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
// Called by the language when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
// The pointer handed out is not the one malloc returned, so it cannot go straight to free.
void operator delete(void* p, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release_aligned(p);
}
