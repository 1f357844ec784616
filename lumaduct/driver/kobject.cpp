#include "driver/kobject.h"

namespace lumaduct::driver {

void* KObject::operator new(std::size_t bytes) noexcept {
    return kplat::pool_allocate(bytes, kplat::PoolKind::NonPaged);
}

void KObject::operator delete(void* memory) noexcept {
    kplat::pool_free(memory);
}

void KObject::destroy(bool free_memory) {
    if (free_memory) {
        delete this;
    } else {
        this->~KObject();
    }
}

}  // namespace lumaduct::driver
