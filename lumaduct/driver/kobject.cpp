/*
 * Gives the driver's objects their pool storage, their destruction and a table lookup for
 * interface queries.
 */
#include "driver/kobject.h"

#include "driver/support.h"

namespace lumaduct::driver {

void* KObject::operator new(std::size_t bytes) noexcept {
    return pool_allocate(bytes);
}

void KObject::operator delete(void* memory) noexcept {
    pool_free(memory);
}

// Without free_memory only the destructor runs, and the storage stays with whoever provided it.
void KObject::destroy(bool free_memory) {
    if (free_memory) {
        delete this;
    } else {
        this->~KObject();
    }
}

NTSTATUS KObject::answer(const Guid& iid, void** object, std::initializer_list<Answer> answers) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first entry listing the identifier wins, so order matters when two entries share one.
    for (const Answer& a : answers) {
        for (const Guid* candidate : a.iids) {
            if (*candidate == iid) {
                a.iface->AddRef();
                *object = a.iface;
                return STATUS_SUCCESS;
            }
        }
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace lumaduct::driver
