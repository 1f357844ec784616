/*
 * Hands port class property requests to the core helpers of the same names. Each function builds a
 * core view that shares the request's instance and value pointers, calls the helper and copies the
 * value size back.
 */
#include "driver/property.h"

namespace lumaduct::driver {

namespace {

// The support library works on the parts of a request it needs; the answer is copied back.
core::PropertyRequest view_of(PPCPROPERTY_REQUEST request) {
    core::PropertyRequest view;
    view.verb = request->Verb;
    // A request without a property item counts as one with no item flags.
    view.item_flags = request->PropertyItem != nullptr ? request->PropertyItem->Flags : 0;
    view.node = request->Node;
    view.instance = request->Instance;
    view.instance_size = request->InstanceSize;
    view.value = request->Value;
    view.value_size = request->ValueSize;
    return view;
}

}  // namespace

NTSTATUS describe_property(PPCPROPERTY_REQUEST request, const core::Guid* type_set, USHORT type_id) {
    core::PropertyRequest view = view_of(request);
    const NTSTATUS status = core::describe_property(view, type_set != nullptr ? *type_set : core::Guid{}, type_id);
    // Copied back whatever the status, so a size the helper reports along with a failure still
    // reaches the requester.
    request->ValueSize = view.value_size;
    return status;
}

NTSTATUS check_property_sizes(PPCPROPERTY_REQUEST request, ULONG min_instance, ULONG min_value) {
    core::PropertyRequest view = view_of(request);
    const NTSTATUS status = core::check_property_sizes(view, min_instance, min_value);
    request->ValueSize = view.value_size;
    return status;
}

NTSTATUS LUMADUCT_STDCALL get_cpu_resources(PPCPROPERTY_REQUEST request) {
    core::PropertyRequest view = view_of(request);
    const NTSTATUS status = core::get_cpu_resources(view);
    request->ValueSize = view.value_size;
    return status;
}

}  // namespace lumaduct::driver
