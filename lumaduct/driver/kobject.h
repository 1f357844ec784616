// The object model of every driver object: the support library's non-delegating unknown, memory
// from the non-paged pool, and COM interfaces whose first three slots forward to it. Objects are
// never aggregated here, so the outer unknown is the object itself.
#pragma once

#include <cstddef>

#include "core/support.h"
#include "driver/kplat.h"

namespace lumaduct::driver {

class KObject : public core::UnknownBase {
public:
    ULONG NonDelegatingAddRef() { return static_cast<ULONG>(non_delegating_add_ref()); }
    ULONG NonDelegatingRelease() { return static_cast<ULONG>(non_delegating_release()); }
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;

    core::NtStatus non_delegating_query_interface(const core::Guid& iid, void** out) override {
        GUID id;
        __builtin_memcpy(&id, &iid, sizeof id);
        return NonDelegatingQueryInterface(id, out);
    }
    void destroy(bool free_memory) override;

    // Pool memory; a failed allocation gives a null object rather than an exception.
    static void* operator new(std::size_t bytes) noexcept;
    static void operator delete(void* memory) noexcept;

protected:
    KObject() = default;
    virtual ~KObject() = default;
};

// The three IUnknown slots of a COM interface, forwarded to the non-delegating unknown.
#define LUMADUCT_FORWARD_UNKNOWN                                  \
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { \
        return NonDelegatingQueryInterface(iid, object);          \
    }                                                             \
    ULONG AddRef() override {                                     \
        return NonDelegatingAddRef();                             \
    }                                                             \
    ULONG Release() override {                                    \
        return NonDelegatingRelease();                            \
    }

// Hands out `iface` with a reference taken through it.
template <class I>
NTSTATUS give_interface(I* iface, PVOID* object) {
    iface->AddRef();
    *object = iface;
    return STATUS_SUCCESS;
}

}  // namespace lumaduct::driver
