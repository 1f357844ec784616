// The standard answers of kernel-streaming property handlers: basic support, size checks and the
// CPU-resources property every filter, pin and node of the driver carries.
#pragma once

#include "driver/ktypes.h"

namespace lumaduct::driver {

constexpr USHORT kNoType = 0xFFFF;

NTSTATUS describe_property(PPCPROPERTY_REQUEST request, const GUID* type_set, USHORT type_id);
NTSTATUS check_property_sizes(PPCPROPERTY_REQUEST request, ULONG min_instance, ULONG min_value);
NTSTATUS get_cpu_resources(PPCPROPERTY_REQUEST request);

}  // namespace lumaduct::driver
