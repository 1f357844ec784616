// The documented x64 layouts of the port class structures the port class library reads, as each
// build sees them (after the mingw-w64 kernel headers in the image, after decls/ddk_linux.h on
// Linux). The kernel-streaming structures inside them are the core's, whose layouts
// core/layout_check.cpp pins and nt/layout_check_nt.cpp compares with the toolchain's headers.
// No code.
#include <cstddef>

#include "driver/ktypes.h"

static_assert(sizeof(PCPROPERTY_REQUEST) == 72 && offsetof(PCPROPERTY_REQUEST, Value) == 56 &&
                  offsetof(PCPROPERTY_REQUEST, Irp) == 64,
              "PCPROPERTY_REQUEST layout");
static_assert(sizeof(PCEVENT_REQUEST) == 56 && offsetof(PCEVENT_REQUEST, Verb) == 40, "PCEVENT_REQUEST layout");
static_assert(sizeof(PCPROPERTY_ITEM) == 24 && sizeof(PCEVENT_ITEM) == 24, "PCPROPERTY_ITEM and PCEVENT_ITEM layout");
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "PCAUTOMATION_TABLE layout");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80 && offsetof(PCFILTER_DESCRIPTOR, Categories) == 72,
              "PCFILTER_DESCRIPTOR layout");
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112 && offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24,
              "PCPIN_DESCRIPTOR layout");
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32 && sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCNODE_DESCRIPTOR layout");
