// The image's entry point and the little C++ runtime a -nostdlib kernel image needs.

// The kernel headers come first: the driver's declarations build on them.
#include "nt/kernel.h"
// clang-format off
#include "driver/adapter.h"
// clang-format on

namespace {

using Constructor = void (*)();

}  // namespace

// The linker's table of static constructors: a -1 marker, the entries, then a 0 terminator.
extern "C" Constructor __CTOR_LIST__[];

// Run by the driver entry once the support library has started, skipping empty entries.
void lumaduct::kplat::run_static_constructors() {
    for (Constructor* entry = __CTOR_LIST__ + 1; *entry != nullptr; ++entry) {
        if (*entry != reinterpret_cast<Constructor>(-1)) (*entry)();
    }
}

extern "C" NTSTATUS LUMADUCT_STDCALL DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    return lumaduct::driver::lumaduct_driver_entry(driver, registry_path);
}

// A pure virtual call is a broken object; stop the machine rather than run on.
extern "C" void __cxa_pure_virtual() {
    KeBugCheckEx(0xE2, 0, 0, 0, 0);
}

// Static destructors never run in a driver image; their registration is accepted and dropped.
extern "C" int atexit(void (*)()) {
    return 0;
}

#if !defined(_WIN64)
// 64-bit atomics on 32-bit x86. Without the x87 unit (which kernel code may not
// use unsaved) g++ calls these; each is one lock cmpxchg8b, atomic on every processor the
// system runs on.
extern "C" unsigned long long lumaduct_atomic_load_8(const volatile void* at, int) __asm__("___atomic_load_8");
extern "C" void lumaduct_atomic_store_8(volatile void* at, unsigned long long value, int) __asm__("___atomic_store_8");
extern "C" unsigned long long lumaduct_atomic_exchange_8(volatile void* at, unsigned long long value, int) __asm__(
    "___atomic_exchange_8");
extern "C" unsigned long long lumaduct_atomic_fetch_add_8(volatile void* at, unsigned long long value, int) __asm__(
    "___atomic_fetch_add_8");
extern "C" bool lumaduct_atomic_compare_exchange_8(volatile void* at, void* expected, unsigned long long desired, bool,
                                                   int, int) __asm__("___atomic_compare_exchange_8");

extern "C" unsigned long long lumaduct_atomic_load_8(const volatile void* at, int) {
    // Comparing with 0 and writing 0 back when it matches leaves memory as it was.
    return __sync_val_compare_and_swap(static_cast<volatile unsigned long long*>(const_cast<volatile void*>(at)), 0ULL,
                                       0ULL);
}
extern "C" unsigned long long lumaduct_atomic_exchange_8(volatile void* at, unsigned long long value, int) {
    auto* target = static_cast<volatile unsigned long long*>(at);
    unsigned long long seen = 0;
    for (;;) {
        const unsigned long long before = __sync_val_compare_and_swap(target, seen, value);
        if (before == seen) return before;
        seen = before;
    }
}
extern "C" void lumaduct_atomic_store_8(volatile void* at, unsigned long long value, int order) {
    (void)lumaduct_atomic_exchange_8(at, value, order);
}
extern "C" unsigned long long lumaduct_atomic_fetch_add_8(volatile void* at, unsigned long long value, int) {
    auto* target = static_cast<volatile unsigned long long*>(at);
    unsigned long long seen = 0;
    for (;;) {
        const unsigned long long before = __sync_val_compare_and_swap(target, seen, seen + value);
        if (before == seen) return before;
        seen = before;
    }
}
extern "C" bool lumaduct_atomic_compare_exchange_8(volatile void* at, void* expected, unsigned long long desired, bool,
                                                   int, int) {
    auto* wanted = static_cast<unsigned long long*>(expected);
    const unsigned long long before =
        __sync_val_compare_and_swap(static_cast<volatile unsigned long long*>(at), *wanted, desired);
    if (before == *wanted) return true;
    *wanted = before;
    return false;
}
#endif

// Global allocation is not used by the driver (its objects bring their own); these keep a stray
// reference from pulling in a C++ library the image cannot have.
void* operator new(std::size_t bytes) {
    return ExAllocatePool(NonPagedPool, bytes);
}
void operator delete(void* memory) noexcept {
    if (memory != nullptr) ExFreePool(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    if (memory != nullptr) ExFreePool(memory);
}
