// The object model of every driver object (the adapter, the two miniports, the stream): the
// support library's non-delegating unknown in pool memory, written once. `ComObject` adds the
// object's COM interfaces, whose IUnknown slots forward to it, and each object names the
// identifiers its interfaces answer to in one table. Objects are never aggregated here, so the
// outer unknown is the object itself.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "core/support.h"
#include "driver/kplat.h"

namespace lumaduct::driver {

using core::Guid;

class KObject : public core::UnknownBase {
public:
    ULONG NonDelegatingAddRef() { return static_cast<ULONG>(non_delegating_add_ref()); }
    ULONG NonDelegatingRelease() { return static_cast<ULONG>(non_delegating_release()); }
    void destroy(bool free_memory) override;

    // Pool memory of the support library; a failed allocation gives a null object rather than
    // an exception.
    static void* operator new(std::size_t bytes) noexcept;
    static void operator delete(void* memory) noexcept;

protected:
    KObject() = default;
    virtual ~KObject() = default;

    // One interface of the object and the identifiers that give it.
    struct Answer {
        IUnknown* iface;
        std::initializer_list<const Guid*> iids;
    };
    // The interface whose identifiers hold `iid`, with a reference taken through it; otherwise
    // no interface and STATUS_INVALID_PARAMETER.
    static NTSTATUS answer(const Guid& iid, void** object, std::initializer_list<Answer> answers);
};

// A driver object with the COM interfaces `Primary` and `Others`. The primary interface is the
// one the port class library hands back (a miniport's property requests name it as their target).
template <class Primary, class... Others>
class ComObject : public KObject, public Primary, public Others... {
public:
    NTSTATUS LUMADUCT_STDCALL QueryInterface(const Guid& iid, PVOID* object) override {
        return non_delegating_query_interface(iid, object);
    }
    ULONG LUMADUCT_STDCALL AddRef() override { return NonDelegatingAddRef(); }
    ULONG LUMADUCT_STDCALL Release() override { return NonDelegatingRelease(); }

    Primary* primary() { return static_cast<Primary*>(this); }

protected:
    template <class Self>
    static Self* from_primary(IUnknown* unknown) {
        return static_cast<Self*>(static_cast<Primary*>(unknown));
    }
};

}  // namespace lumaduct::driver
