/*
 * Owns the driver's single support library and the pool backend under it, and forwards allocations
 * and version checks to that library. support_library_start passes in the system version the
 * decisions rest on, so it runs before them.
 */
#include "driver/support.h"

namespace lumaduct::driver {

namespace {

class KernelPool final : public core::PoolBackend {
public:
    void* allocate(std::size_t size, core::PoolType type) override { return kplat::pool_allocate(size, type); }
    void release(void* memory) override { kplat::pool_free(memory); }
};

KernelPool g_pool;
core::SupportLibrary g_library;

}  // namespace

bool support_library_start() {
    LONGLONG frequency = 0;
    kplat::performance_counter(&frequency);
    return g_library.start(kplat::query_system_version(), static_cast<std::uint64_t>(frequency), g_pool);
}

void support_library_stop() {
    g_library.stop();
}

core::SupportLibrary& support_library() {
    return g_library;
}

ULONG system_version() {
    return g_library.system_version();
}

core::PoolType object_pool() {
    // Flags 0 match those pool_allocate passes, so kernel objects and driver allocations ask for
    // the same pool type.
    return core::pool_type_for(0, g_library.system_version());
}

bool mappings_no_execute() {
    return g_library.system_version() >= core::kWindows8;
}

void* pool_allocate(SIZE_T bytes) {
    return g_library.pool_allocate(bytes, 0);
}

void pool_free(void* memory) {
    g_library.pool_free(memory);
}

}  // namespace lumaduct::driver
