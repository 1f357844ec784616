// Port class property requests onto the support library's property helpers (core/property.h):
// basic support, size checks and the CPU-resources property every filter, pin and node of the
// driver carries.
#pragma once

#include "core/property.h"
#include "driver/ktypes.h"

namespace lumaduct::driver {

using core::kNoTypeId;

// `type_set` null leaves the description's type set as it is (no type).
NTSTATUS describe_property(PPCPROPERTY_REQUEST request, const core::Guid* type_set, USHORT type_id);
NTSTATUS check_property_sizes(PPCPROPERTY_REQUEST request, ULONG min_instance, ULONG min_value);
NTSTATUS LUMADUCT_STDCALL get_cpu_resources(PPCPROPERTY_REQUEST request);

}  // namespace lumaduct::driver
